#include "code_signature.h"

#include "authenticode.h"
#include "openssl_support.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

class FileDescriptor
{
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

bool PlatformFileSha256(const wxString& path, Sha256Digest* digest)
{
    const FileDescriptor file(open(path.fn_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        return false;
    // Read once from start to end: the kernel may read ahead.
    posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    const Owned<EVP_MD_CTX> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return false;
    std::vector<unsigned char> buffer(1 << 20);
    for (;;)
    {
        const ssize_t read = ::read(file.get(), buffer.data(), buffer.size());
        if (read < 0 && errno == EINTR)
            continue;
        if (read < 0)
            return false;
        if (read == 0)
            break;
        if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(read)) != 1)
            return false;
    }
    unsigned int size = 0;
    return EVP_DigestFinal_ex(context.get(), digest->data(), &size) == 1 && size == digest->size();
}
