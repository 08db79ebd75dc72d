#include "code_signature.h"
#include "file_sha256.h"

#include "authenticode.h"
#include "openssl_support.h"

#include <openssl/evp.h>

#include <fcntl.h>

#include <cstdio>
#include <memory>

bool PlatformAcceptsCodeSignature(const wxString& path, std::vector<std::string>* signerChain)
{
    // A path that does not convert to the file-name encoding arrives empty and is rejected.
    // The reason is for the verify-signature tool: here nothing is shown or logged.
    return VerifyAuthenticodeFile(path.fn_str(), nullptr, signerChain);
}

struct Sha256Hasher::Handles
{
    Owned<EVP_MD_CTX> context;
};

Sha256Hasher::Sha256Hasher() : m_handles(new Handles)
{
    m_handles->context.reset(EVP_MD_CTX_new());
    if (m_handles->context && EVP_DigestInit_ex(m_handles->context.get(), EVP_sha256(), nullptr) != 1)
        m_handles->context.reset();
}

Sha256Hasher::~Sha256Hasher() = default;

bool Sha256Hasher::Add(const void* bytes, size_t size)
{
    return m_handles->context && EVP_DigestUpdate(m_handles->context.get(), bytes, size) == 1;
}

bool Sha256Hasher::Finish(Sha256Digest* digest)
{
    unsigned int size = 0;
    return m_handles->context && EVP_DigestFinal_ex(m_handles->context.get(), digest->data(), &size) == 1 &&
           size == digest->size();
}

namespace
{

struct FileClose
{
    void operator()(std::FILE* file) const { std::fclose(file); }
};

} // namespace

struct SequentialFile::Handle
{
    std::unique_ptr<std::FILE, FileClose> file;
};

SequentialFile::SequentialFile(const wxString& path) : m_handle(new Handle)
{
    // "e": not inherited by the installer the program starts.
    m_handle->file.reset(std::fopen(path.fn_str(), "rbe"));
    // Read once from start to end: the kernel may read ahead.
    if (m_handle->file)
        posix_fadvise(fileno(m_handle->file.get()), 0, 0, POSIX_FADV_SEQUENTIAL);
}

SequentialFile::~SequentialFile() = default;

bool SequentialFile::IsOpened() const
{
    return m_handle->file != nullptr;
}

bool SequentialFile::Read(void* buffer, size_t size, size_t* read)
{
    *read = std::fread(buffer, 1, size, m_handle->file.get());
    return *read > 0 || !std::ferror(m_handle->file.get());
}
