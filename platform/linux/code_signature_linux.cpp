#include "code_signature.h"

#include "authenticode.h"
#include "openssl_support.h"

#include <openssl/evp.h>

#include <fcntl.h>

#include <cstdio>
#include <memory>
#include <vector>

bool PlatformAcceptsCodeSignature(const wxString& path, std::vector<std::string>* signerChain)
{
    // A path that does not convert to the file-name encoding arrives empty and is rejected.
    // The reason is for the verify-signature tool: here nothing is shown or logged.
    return VerifyAuthenticodeFile(path.fn_str(), nullptr, signerChain);
}

bool PlatformSha256(const std::string& bytes, Sha256Digest* digest)
{
    unsigned int size = 0;
    return EVP_Digest(bytes.data(), bytes.size(), digest->data(), &size, EVP_sha256(), nullptr) == 1 &&
           size == digest->size();
}

namespace
{

struct FileClose
{
    void operator()(std::FILE* file) const { std::fclose(file); }
};

} // namespace

bool PlatformFileSha256(const wxString& path, Sha256Digest* digest)
{
    // "e": not inherited by the installer the program starts.
    const std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.fn_str(), "rbe"));
    if (!file)
        return false;
    // Read once from start to end: the kernel may read ahead.
    posix_fadvise(fileno(file.get()), 0, 0, POSIX_FADV_SEQUENTIAL);
    const Owned<EVP_MD_CTX> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return false;
    std::vector<unsigned char> buffer(1 << 20);
    size_t read;
    while ((read = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0)
        if (EVP_DigestUpdate(context.get(), buffer.data(), read) != 1)
            return false;
    unsigned int size = 0;
    return !std::ferror(file.get()) && EVP_DigestFinal_ex(context.get(), digest->data(), &size) == 1 &&
           size == digest->size();
}
