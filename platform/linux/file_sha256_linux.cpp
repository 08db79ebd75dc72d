// SHA-256 on OpenSSL, and a file read at its own offsets with pread().
#include "file_sha256.h"

#include "openssl_support.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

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

SequentialFile::SequentialFile(const wxFile& file) : m_descriptor(file.fd())
{
    // Read once from start to end: the kernel may read ahead.
    posix_fadvise(m_descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
}

bool SequentialFile::Read(void* buffer, size_t size, size_t* read)
{
    const ssize_t got = pread(m_descriptor, buffer, size, static_cast<off_t>(m_offset));
    *read = got > 0 ? static_cast<size_t>(got) : 0;
    m_offset += *read;
    return got >= 0;
}
