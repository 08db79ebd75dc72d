/*
 * Turns a path into the position of a signed PE file's certificate table and a hash of the bytes
 * before it. Open has to succeed first, because until then the recorded size is 0 and ReadAt
 * refuses to read anything. ReadPeLayout then checks the header fields against one another and
 * fills a PeLayout, whose offsets DigestPeImage uses without checking their order again. All file
 * access goes through ReadAt, which moves the one stream position, so an InputFile serves one
 * reader at a time.
 */
#include "pe_image.h"

#include "openssl_support.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace
{

// Large enough that the digest, not the reads, sets the pace; fixed whatever the file's size.
constexpr size_t kChunkSize = 1 << 20;

constexpr uint16_t kPe32Magic = 0x10b;
constexpr uint16_t kPe32PlusMagic = 0x20b;
constexpr uint32_t kSecurityDirectoryIndex = 4;
constexpr uint64_t kSectionHeaderSize = 40;

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
// matters: bytes 0b 01 give 0x10b. The caller guarantees two readable bytes.
uint16_t Le16(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t Le32(const unsigned char* p)
{
    // Each byte is widened to unsigned before shifting; as a plain int, a top byte of 0x80 or more
    // would be shifted into the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool ReadLe16(InputFile& file, uint64_t offset, uint16_t* value)
{
    unsigned char bytes[2];
    if (!file.ReadAt(offset, bytes, sizeof bytes))
        return false;
    *value = Le16(bytes);
    return true;
}

bool ReadLe32(InputFile& file, uint64_t offset, uint32_t* value)
{
    unsigned char bytes[4];
    if (!file.ReadAt(offset, bytes, sizeof bytes))
        return false;
    *value = Le32(bytes);
    return true;
}

// Feeds [begin, end) of the file to the digest, one chunk at a time.
bool DigestRange(InputFile& file, uint64_t begin, uint64_t end, EVP_MD_CTX* ctx,
                 std::vector<unsigned char>& buffer)
{
    while (begin < end)
    {
        // A range of 2.5 MiB is read as 1 MiB, 1 MiB and 512 KiB. The buffer must not be empty, or
        // count would be 0 and begin would never advance.
        const size_t count = static_cast<size_t>(std::min<uint64_t>(end - begin, buffer.size()));
        if (!file.ReadAt(begin, buffer.data(), count) ||
            EVP_DigestUpdate(ctx, buffer.data(), count) != 1)
            return false;
        begin += count;
    }
    return true;
}

} // namespace

bool InputFile::Open(const char* path, std::string* reason)
{
    // With an error_code, is_regular_file answers false on a failed lookup instead of throwing.
    std::error_code error;
    // A pipe or a device could block or never end; only a regular file has a size to check.
    if (path == nullptr || !std::filesystem::is_regular_file(path, error))
        return Fail(reason, "not a readable regular file");
    m_stream.open(path, std::ios::in | std::ios::binary);
    if (!m_stream.is_open() || !m_stream.seekg(0, std::ios::end))
        return Fail(reason, "cannot open the file");
    // The stream stands at the end here, so its position is the file's size; tellg reports failure
    // as -1.
    const std::streamoff size = m_stream.tellg();
    if (size < 0)
        return Fail(reason, "cannot read the file's size");
    m_size = static_cast<uint64_t>(size);
    return true;
}

bool InputFile::ReadAt(uint64_t offset, void* out, size_t length)
{
    // Written as a subtraction because offset + length could wrap. With a size of 100 and an
    // offset of 90, a length of 10 passes and 11 fails.
    if (offset > m_size || length > m_size - offset)
        return false;
    // An earlier short read leaves the stream's fail bit set, and seekg would then refuse to move.
    m_stream.clear();
    if (!m_stream.seekg(static_cast<std::streamoff>(offset)))
        return false;
    m_stream.read(static_cast<char*>(out), static_cast<std::streamsize>(length));
    return m_stream.gcount() == static_cast<std::streamsize>(length);
}

bool ReadPeLayout(InputFile& file, PeLayout* layout, std::string* reason)
{
    // All arithmetic is on 64-bit values built from at most 32-bit fields: no sum overflows.
    const uint64_t size = file.Size();
    unsigned char dos[64];
    if (!file.ReadAt(0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z')
        return Fail(reason, "not a PE file (no MZ header)");
    const uint64_t peOffset = Le32(dos + 0x3c);

    unsigned char nt[24];
    if (!file.ReadAt(peOffset, nt, sizeof nt))
        return Fail(reason, "not a PE file (PE header outside the file)");
    if (nt[0] != 'P' || nt[1] != 'E' || nt[2] != 0 || nt[3] != 0)
        return Fail(reason, "not a PE file (no PE signature)");
    const uint64_t sectionCount = Le16(nt + 6);
    const uint64_t optionalSize = Le16(nt + 20);
    const uint64_t optional = peOffset + sizeof nt;
    if (optional + optionalSize > size)
        return Fail(reason, "truncated optional header");

    uint16_t magic = 0;
    if (optionalSize < 2 || !ReadLe16(file, optional, &magic))
        return Fail(reason, "truncated optional header");
    uint64_t rvaCountOffset = 0;
    uint64_t directories = 0;
    if (magic == kPe32Magic)
    {
        rvaCountOffset = optional + 92;
        directories = optional + 96;
    }
    else if (magic == kPe32PlusMagic)
    {
        rvaCountOffset = optional + 108;
        directories = optional + 112;
    }
    else
    {
        return Fail(reason, "not a PE32 or PE32+ image");
    }
    // Directory entries take 8 bytes each, so entry 4 starts 32 bytes into the array: optional +
    // 128 for PE32, optional + 144 for PE32+.
    const uint64_t securityEntry = directories + 8 * kSecurityDirectoryIndex;
    uint32_t rvaCount = 0;
    // The entry must lie inside the optional header, which also places the fields read at smaller
    // offsets inside it. The count must be at least 5 for index 4 to exist.
    if (securityEntry + 8 > optional + optionalSize || !ReadLe32(file, rvaCountOffset, &rvaCount) ||
        rvaCount <= kSecurityDirectoryIndex)
        return Fail(reason, std::string(kNotSignedReason) + " (no certificate-table entry)");

    uint32_t tableOffset = 0;
    uint32_t tableSize = 0;
    if (!ReadLe32(file, securityEntry, &tableOffset) || !ReadLe32(file, securityEntry + 4, &tableSize))
        return Fail(reason, "truncated data directory");
    if (tableOffset == 0 || tableSize == 0)
        return Fail(reason, kNotSignedReason);
    // Widened before adding: in 32 bits, 0xfffffff8 + 0x10 would wrap to 8 and pass the size
    // check.
    const uint64_t tableEnd = static_cast<uint64_t>(tableOffset) + tableSize;
    if (tableEnd > size)
        return Fail(reason, "the certificate table extends past the end of the file");
    // The digest stops where the table starts, so bytes after the table would go unnoticed by it.
    if (tableEnd != size)
        return Fail(reason, "data after the certificate table");
    if (tableOffset % 8 != 0)
        return Fail(reason, "the certificate table is not 8-byte aligned");

    // Bytes inside the table are not covered by the digest, so nothing the loader maps may
    // lie there: not the headers (as far as SizeOfHeaders says they reach), not the section
    // table, not a section's raw data.
    const uint64_t sectionTable = optional + optionalSize;
    uint32_t headersSize = 0;
    if (!ReadLe32(file, optional + 60, &headersSize))
        return Fail(reason, "truncated optional header");
    // With the section table at 0x188 and 5 sections, the table may start no earlier than 0x188 +
    // 200 = 0x250.
    if (tableOffset < sectionTable + sectionCount * kSectionHeaderSize || tableOffset < headersSize)
        return Fail(reason, "the certificate table overlaps the headers");
    unsigned char section[kSectionHeaderSize];
    for (uint64_t i = 0; i < sectionCount; ++i)
    {
        if (!file.ReadAt(sectionTable + i * kSectionHeaderSize, section, sizeof section))
            return Fail(reason, "truncated section table");
        const uint64_t rawSize = Le32(section + 16);
        const uint64_t rawOffset = Le32(section + 20);
        // A section may end exactly where the table begins: offset 0x400 with size 0x200 fits a
        // table at 0x600. A section without raw data occupies no file bytes, so its offset is
        // ignored.
        if (rawSize != 0 && rawOffset + rawSize > tableOffset)
            return Fail(reason, "a section overlaps the certificate table");
    }

    // CheckSum sits at the same offset in PE32 and PE32+. The layout is written only after every
    // check has passed, so a failure leaves the caller's copy unchanged.
    layout->checksumOffset = optional + 64;
    layout->securityEntryOffset = securityEntry;
    layout->certTableOffset = tableOffset;
    layout->certTableSize = tableSize;
    return true;
}

bool DigestPeImage(InputFile& file, const PeLayout& layout, const EVP_MD* md,
                   std::vector<unsigned char>* digest, std::string* reason)
{
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
        return Fail(reason, "cannot start the image digest");
    std::vector<unsigned char> buffer(static_cast<size_t>(std::min<uint64_t>(kChunkSize, layout.certTableOffset)));
    // The gaps of 4 and 8 bytes skip the two fields that signing itself changes. The three ranges
    // must be hashed in file order into one context.
    if (!DigestRange(file, 0, layout.checksumOffset, ctx.get(), buffer) ||
        !DigestRange(file, layout.checksumOffset + 4, layout.securityEntryOffset, ctx.get(), buffer) ||
        !DigestRange(file, layout.securityEntryOffset + 8, layout.certTableOffset, ctx.get(), buffer))
        return Fail(reason, "cannot read the file");
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), value, &length) != 1)
        return Fail(reason, "cannot finish the image digest");
    digest->assign(value, value + length);
    return true;
}
