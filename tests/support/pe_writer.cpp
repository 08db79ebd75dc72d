/*
 * Builds small two-section PE images in memory and reads or replaces the certificate table at
 * their end. MakePeImage writes the headers at fixed offsets into a zero-filled buffer, so fields
 * it does not set read as zero. The signature functions find their fields again through
 * LocatePeFields, which follows the headers and so handles both PE32 and PE32+. Offsets are used
 * without a bounds check except for the table in ExtractSignature, so callers must pass images
 * with complete headers.
 */
#include "pe_writer.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace
{

constexpr size_t kPeHeader = 0x80;
constexpr size_t kFileAlignment = 0x200;
constexpr size_t kSectionAlignment = 0x1000;
// Holds all headers: with PE32+ they end at 0x80 + 4 + 20 + 240 + 2 * 40 = 0x1d8, below 0x200.
constexpr size_t kHeadersSize = 0x200;

// An aligned value stays as it is; 0x201 with alignment 0x200 becomes 0x400.
size_t AlignUp(size_t value, size_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

void Put16(ByteVector* bytes, size_t offset, uint16_t value)
{
    (*bytes)[offset] = static_cast<unsigned char>(value);
    (*bytes)[offset + 1] = static_cast<unsigned char>(value >> 8);
}

// Fills one 40-byte section header. The name field has 8 bytes and needs no terminator at full
// length; fields not written here keep the buffer's zeros.
void PutSection(ByteVector* image, size_t header, const char* name, uint32_t virtualSize,
                uint32_t virtualAddress, uint32_t rawSize, uint32_t rawOffset, uint32_t characteristics)
{
    std::memcpy(image->data() + header, name, std::strlen(name));
    SetLe32(image, header + 8, virtualSize);
    SetLe32(image, header + 12, virtualAddress);
    SetLe32(image, header + 16, rawSize);
    SetLe32(image, header + 20, rawOffset);
    SetLe32(image, header + 36, characteristics);
}

} // namespace

uint32_t GetLe32(const ByteVector& bytes, size_t offset)
{
    // Each byte is widened to unsigned first: shifted as an int, a top byte of 0x80 or more would
    // run into the sign bit.
    return static_cast<uint32_t>(bytes[offset]) | (static_cast<uint32_t>(bytes[offset + 1]) << 8) |
           (static_cast<uint32_t>(bytes[offset + 2]) << 16) | (static_cast<uint32_t>(bytes[offset + 3]) << 24);
}

void SetLe32(ByteVector* bytes, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        (*bytes)[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

ByteVector MakePeImage(PeKind kind, size_t extraData)
{
    const bool plus = kind == PeKind::Pe32Plus;
    // Both sizes end in 16 data directories of 8 bytes: 112 + 128 for PE32+, 96 + 128 for PE32.
    const size_t optionalSize = plus ? 240 : 224;
    const size_t textRaw = 0x200;
    const size_t dataVirtual = 0x200 + extraData;
    // With extraData 0x10 the section has 0x210 bytes of data and takes 0x400 in the file, for an
    // image of 0x800 bytes in all.
    const size_t dataRaw = AlignUp(dataVirtual, kFileAlignment);
    ByteVector image(kHeadersSize + textRaw + dataRaw, 0);

    image[0] = 'M';
    image[1] = 'Z';
    SetLe32(&image, 0x3c, kPeHeader);
    const char stub[] = "This program cannot be run in DOS mode.";
    std::memcpy(image.data() + 0x4e, stub, sizeof stub - 1);

    std::memcpy(image.data() + kPeHeader, "PE\0\0", 4);
    const size_t coff = kPeHeader + 4;
    Put16(&image, coff, plus ? 0x8664 : 0x14c);
    Put16(&image, coff + 2, 2);
    // A fixed timestamp keeps the output identical from run to run.
    SetLe32(&image, coff + 4, 0x5f5e1000);
    Put16(&image, coff + 16, static_cast<uint16_t>(optionalSize));
    Put16(&image, coff + 18, plus ? 0x0022 : 0x0102);

    const size_t opt = coff + 20;
    Put16(&image, opt, plus ? 0x20b : 0x10b);
    image[opt + 2] = 14;
    SetLe32(&image, opt + 4, textRaw);
    SetLe32(&image, opt + 8, static_cast<uint32_t>(dataRaw));
    SetLe32(&image, opt + 16, 0x1000);
    SetLe32(&image, opt + 20, 0x1000);
    // PE32+ has an 8-byte image base at offset 24, written as two halves (0x140000000). PE32 has
    // the data section's base there and a 4-byte image base at 28.
    if (plus)
    {
        SetLe32(&image, opt + 24, 0x40000000);
        SetLe32(&image, opt + 28, 0x1);
    }
    else
    {
        SetLe32(&image, opt + 24, 0x2000);
        SetLe32(&image, opt + 28, 0x400000);
    }
    SetLe32(&image, opt + 32, kSectionAlignment);
    SetLe32(&image, opt + 36, kFileAlignment);
    Put16(&image, opt + 40, 6);
    Put16(&image, opt + 48, 6);
    // The image size in memory runs to the end of .data, rounded up to a section: 0x2200 becomes
    // 0x3000 when extraData is 0.
    SetLe32(&image, opt + 56, static_cast<uint32_t>(AlignUp(0x2000 + dataVirtual, kSectionAlignment)));
    SetLe32(&image, opt + 60, kHeadersSize);
    Put16(&image, opt + 68, 2);
    Put16(&image, opt + 70, 0x8140);
    // Stack and heap sizes take 8 bytes each in PE32+ and 4 in PE32, which moves the directory
    // count from 92 to 108.
    if (plus)
    {
        SetLe32(&image, opt + 72, 0x100000);
        SetLe32(&image, opt + 80, 0x1000);
        SetLe32(&image, opt + 88, 0x100000);
        SetLe32(&image, opt + 96, 0x1000);
        SetLe32(&image, opt + 108, 16);
    }
    else
    {
        SetLe32(&image, opt + 72, 0x100000);
        SetLe32(&image, opt + 76, 0x1000);
        SetLe32(&image, opt + 80, 0x100000);
        SetLe32(&image, opt + 84, 0x1000);
        SetLe32(&image, opt + 92, 16);
    }

    const size_t sections = opt + optionalSize;
    PutSection(&image, sections, ".text", 0x10, 0x1000, textRaw, kHeadersSize, 0x60000020);
    PutSection(&image, sections + 40, ".data", static_cast<uint32_t>(dataVirtual), 0x2000,
               static_cast<uint32_t>(dataRaw), kHeadersSize + textRaw, 0xc0000040);

    // xor eax, eax; ret
    const unsigned char code[] = {0x31, 0xc0, 0xc3};
    std::memcpy(image.data() + kHeadersSize, code, sizeof code);
    std::memset(image.data() + kHeadersSize + sizeof code, 0xcc, textRaw - sizeof code);
    const char text[] = "Stowline test image ";
    // Repeats the text without its terminating null. Only dataVirtual bytes are filled; the
    // padding up to dataRaw stays zero.
    for (size_t i = 0; i < dataVirtual; ++i)
        image[kHeadersSize + textRaw + i] = static_cast<unsigned char>(text[i % (sizeof text - 1)]);
    return image;
}

bool ReadFileBytes(const std::string& path, ByteVector* bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool WriteFileBytes(const std::string& path, const ByteVector& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // If the file could not be opened, the stream is already in a failed state, this writes
    // nothing and the result is false.
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

PeFields LocatePeFields(const ByteVector& image)
{
    PeFields fields;
    fields.peHeader = GetLe32(image, 0x3c);
    // Skips the 4-byte signature and the 20-byte COFF header.
    const size_t opt = fields.peHeader + 24;
    const bool plus = image[opt] == 0x0b && image[opt + 1] == 0x02;
    fields.checksum = opt + 64;
    // The certificate table is directory 4, hence 4 * 8. For images from MakePeImage this gives
    // 0x128 with PE32+ and 0x118 with PE32.
    fields.securityEntry = opt + (plus ? 112 : 96) + 4 * 8;
    const size_t optionalSize = image[fields.peHeader + 20] | (image[fields.peHeader + 21] << 8);
    fields.firstSectionData = GetLe32(image, opt + optionalSize + 20);
    return fields;
}

ByteVector ExtractSignature(const ByteVector& image)
{
    const PeFields fields = LocatePeFields(image);
    // Unlike the other directories, this one holds a file offset, not a virtual address, so it
    // indexes the buffer directly.
    const size_t offset = GetLe32(image, fields.securityEntry);
    const size_t size = GetLe32(image, fields.securityEntry + 4);
    if (offset == 0 || size < 8 || offset + size > image.size())
        return {};
    // The entry's own length counts its 8-byte header. After ReplaceSignature it also counts the
    // padding, so the returned bytes may end in up to seven zeros.
    const size_t length = GetLe32(image, offset);
    if (length < 8 || length > size)
        return {};
    return ByteVector(image.begin() + offset + 8, image.begin() + offset + length);
}

void ReplaceSignature(ByteVector* image, const ByteVector& der)
{
    const PeFields fields = LocatePeFields(*image);
    size_t offset = GetLe32(*image, fields.securityEntry);
    // An unsigned image gets the table at its end; a signed one is cut back to where its old table
    // began, rounded up to 8 bytes.
    if (offset == 0)
        offset = image->size();
    image->resize(AlignUp(offset, 8), 0);
    offset = image->size();
    // For 13 bytes of DER, 8 + 13 = 21 is rounded up to 24. Entry and directory both record this
    // padded length.
    const size_t length = AlignUp(8 + der.size(), 8);
    image->resize(offset + length, 0);
    SetLe32(image, offset, static_cast<uint32_t>(length));
    (*image)[offset + 4] = 0x00;
    (*image)[offset + 5] = 0x02;
    (*image)[offset + 6] = 0x02;
    (*image)[offset + 7] = 0x00;
    std::memcpy(image->data() + offset + 8, der.data(), der.size());
    SetLe32(image, fields.securityEntry, static_cast<uint32_t>(offset));
    SetLe32(image, fields.securityEntry + 4, static_cast<uint32_t>(length));
}
