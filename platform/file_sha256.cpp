// The SHA-256 of bytes and of a file on the platform's hash and file: one read loop for
// both platforms.
#include "file_sha256.h"

#include <wx/log.h>

#include <vector>

bool PlatformSha256(const std::string& bytes, Sha256Digest* digest)
{
    Sha256Hasher hasher;
    return hasher.Add(bytes.data(), bytes.size()) && hasher.Finish(digest);
}

bool PlatformFileSha256(const wxFile& file, Sha256Digest* digest)
{
    if (!file.IsOpened())
        return false;
    SequentialFile reader(file);
    Sha256Hasher hasher;
    std::vector<unsigned char> buffer(1 << 20);
    for (;;)
    {
        size_t read = 0;
        if (!reader.Read(buffer.data(), buffer.size(), &read))
            return false;
        if (read == 0)
            return hasher.Finish(digest);
        if (!hasher.Add(buffer.data(), read))
            return false;
    }
}

bool PlatformFileSha256(const wxString& path, Sha256Digest* digest)
{
    const wxLogNull quiet; // a file that cannot be opened is the answer, not news
    const wxFile file(path, wxFile::read);
    return PlatformFileSha256(file, digest);
}
