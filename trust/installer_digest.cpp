/*
 * Turns a SHA-256 written as hex text into bytes, and checks a file by hashing it and comparing
 * the result with such a digest.
 */
#include "installer_digest.h"

namespace
{

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

bool ParseSha256Hex(const std::string& text, Sha256Digest* digest)
{
    if (text.size() != 2 * digest->size())
        return false;
    // The length check keeps 2 * i + 1 inside the text. Bytes are stored as pairs are read ("a3"
    // gives 10 << 4 | 3 = 163), so a bad digit can leave the digest partly overwritten.
    for (size_t i = 0; i < digest->size(); ++i)
    {
        const int high = HexValue(text[2 * i]);
        const int low = HexValue(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        (*digest)[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

bool FileHasSha256(const wxString& path, const Sha256Digest& expected)
{
    Sha256Digest actual;
    return PlatformFileSha256(path, &actual) && actual == expected;
}
