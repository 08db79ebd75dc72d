// What the SHA-256 of bytes and of a file (code_signature.h) takes from the platform,
// whose signature-check source supplies it: SHA-256 fed in pieces by the platform's own
// cryptography, and a file opened for one read from start to end. file_sha256.cpp reads.
#pragma once

#include "code_signature.h"

#include <wx/string.h>

#include <cstddef>
#include <memory>

class Sha256Hasher
{
public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;

    // Both answer false once the platform's provider has failed, from the start on.
    bool Add(const void* bytes, size_t size);
    bool Finish(Sha256Digest* digest);

private:
    struct Handles;
    std::unique_ptr<Handles> m_handles;
};

// Opened for reading once from start to end, so that the system may read ahead, and not
// inherited by the programs this process starts.
class SequentialFile
{
public:
    explicit SequentialFile(const wxString& path);
    ~SequentialFile();
    SequentialFile(const SequentialFile&) = delete;
    SequentialFile& operator=(const SequentialFile&) = delete;

    bool IsOpened() const;
    // The next bytes, at most size of them; *read is 0 at the end. False on a read error.
    bool Read(void* buffer, size_t size, size_t* read);

private:
    struct Handle;
    std::unique_ptr<Handle> m_handle;
};
