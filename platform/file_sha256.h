// What the SHA-256 of bytes and of a file (code_signature.h) takes from the platform, whose
// file_sha256_<platform>.cpp defines it: SHA-256 fed in pieces by the platform's own
// cryptography, and an open file read once from its start to its end. file_sha256.cpp reads.
#pragma once

#include "code_signature.h"

#include <wx/file.h>

#include <cstddef>
#include <cstdint>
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

// Reads an open file from its start to its end at its own offsets, so that neither the
// file's position nor another reader of the same descriptor matters, and tells the system
// that it may read ahead. The file stays the caller's.
class SequentialFile
{
public:
    explicit SequentialFile(const wxFile& file);

    // The next bytes, at most size of them; *read is 0 at the end. False on a read error.
    bool Read(void* buffer, size_t size, size_t* read);

private:
    int m_descriptor;
    uint64_t m_offset = 0;
};
