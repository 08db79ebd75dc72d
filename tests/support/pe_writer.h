// Writes small valid PE32 / PE32+ images (two sections, no imports) for the signature
// tests, and edits signed ones in memory: header fields and the attribute certificate
// table. Whole files are held in memory; nothing is validated beyond what the tests need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using ByteVector = std::vector<unsigned char>;

enum class PeKind
{
    Pe32,
    Pe32Plus
};

// extraData bytes of pattern are added to the data section, to make large files.
ByteVector MakePeImage(PeKind kind, size_t extraData = 0);

bool ReadFileBytes(const std::string& path, ByteVector* bytes);
bool WriteFileBytes(const std::string& path, const ByteVector& bytes);

uint32_t GetLe32(const ByteVector& bytes, size_t offset);
void SetLe32(ByteVector* bytes, size_t offset, uint32_t value);

// Offsets of the fields the tests change, read from the image's own headers.
struct PeFields
{
    size_t peHeader = 0;      // "PE\0\0"; its offset is stored at 0x3c
    size_t checksum = 0;
    size_t securityEntry = 0; // certificate table: file offset, then size
    size_t firstSectionData = 0;
};
PeFields LocatePeFields(const ByteVector& image);

// The PKCS#7 bytes of the first WIN_CERTIFICATE (with its padding), or empty.
ByteVector ExtractSignature(const ByteVector& image);

// Replaces the certificate table, which ends the file, by one WIN_CERTIFICATE holding der.
void ReplaceSignature(ByteVector* image, const ByteVector& der);
