// Reads the layout of a PE32 or PE32+ file that carries an attribute certificate table,
// and computes its Authenticode image digest by streaming the file in fixed-size chunks.
// Blocks while it reads; every offset and size is checked against the file's real size.
// It does not look inside the certificate table.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

// A regular file opened for reading at given offsets; its size is taken once, at opening.
class InputFile
{
public:
    bool Open(const char* path, std::string* reason);
    uint64_t Size() const { return m_size; }
    // Reads exactly length bytes at offset; false when they are not all there.
    bool ReadAt(uint64_t offset, void* out, size_t length);

private:
    std::ifstream m_stream;
    uint64_t m_size = 0;
};

// How every reason for a file without a signature begins.
constexpr char kNotSignedReason[] = "the file is not signed";

struct PeLayout
{
    uint64_t checksumOffset = 0;      // the optional header's CheckSum field, 4 bytes
    uint64_t securityEntryOffset = 0; // the certificate-table entry of the data directory, 8 bytes
    uint64_t certTableOffset = 0;     // the attribute certificate table...
    uint64_t certTableSize = 0;       // ...which ends exactly at the end of the file
};

// Finds the certificate table of a signed PE file. Rejects files that are not PE32/PE32+,
// are unsigned, or whose table is misplaced: not 8-byte aligned, overlapping the headers or
// a section, or followed by other bytes.
bool ReadPeLayout(InputFile& file, PeLayout* layout, std::string* reason);

// The Authenticode digest: every byte before the certificate table except the checksum
// field and the certificate-table entry.
bool DigestPeImage(InputFile& file, const PeLayout& layout, const EVP_MD* md,
                   std::vector<unsigned char>* digest, std::string* reason);
