// The SHA-256 of bytes and of a file on the platform's hash and file: one read loop for
// both platforms.
#include "file_sha256.h"

#include <vector>

bool PlatformSha256(const std::string& bytes, Sha256Digest* digest)
{
    Sha256Hasher hasher;
    return hasher.Add(bytes.data(), bytes.size()) && hasher.Finish(digest);
}

bool PlatformFileSha256(const wxString& path, Sha256Digest* digest)
{
    SequentialFile file(path);
    if (!file.IsOpened())
        return false;
    Sha256Hasher hasher;
    std::vector<unsigned char> buffer(1 << 20);
    for (;;)
    {
        size_t read = 0;
        if (!file.Read(buffer.data(), buffer.size(), &read))
            return false;
        if (read == 0)
            return hasher.Finish(digest);
        if (!hasher.Add(buffer.data(), read))
            return false;
    }
}
