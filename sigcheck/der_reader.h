// Strict reader of single DER elements inside a byte range: one-byte tags and definite
// lengths only. Does not block or allocate; items point into the caller's buffer, which
// must outlive them. It checks structure, not meaning.
#pragma once

#include <cstddef>
#include <cstdint>

struct DerItem
{
    uint8_t tag = 0;
    const uint8_t* start = nullptr;   // first byte of the tag
    const uint8_t* content = nullptr; // first byte of the value
    size_t length = 0;                // length of the value
    const uint8_t* end = nullptr;     // one past the value
};

// Reads the element at *pos (which must be before limit) and advances *pos past it.
// Answers false, leaving *pos alone, on any element that does not fit in [*pos, limit).
inline bool ReadDerItem(const uint8_t** pos, const uint8_t* limit, DerItem* item)
{
    const uint8_t* p = *pos;
    if (p == nullptr || p >= limit || limit - p < 2)
        return false;
    const uint8_t tag = *p++;
    if ((tag & 0x1f) == 0x1f)
        return false;
    uint8_t first = *p++;
    size_t length = 0;
    if (first < 0x80)
    {
        length = first;
    }
    else
    {
        // Lengths of up to four bytes; 0x80 alone would be BER's indefinite form.
        const size_t count = first & 0x7f;
        if (count == 0 || count > 4 || static_cast<size_t>(limit - p) < count)
            return false;
        for (size_t i = 0; i < count; ++i)
            length = (length << 8) | *p++;
    }
    if (length > static_cast<size_t>(limit - p))
        return false;
    item->tag = tag;
    item->start = *pos;
    item->content = p;
    item->length = length;
    item->end = p + length;
    *pos = item->end;
    return true;
}

// Reads the element at *pos and requires it to carry the given tag.
inline bool ReadDerTagged(const uint8_t** pos, const uint8_t* limit, uint8_t tag, DerItem* item)
{
    const uint8_t* p = *pos;
    DerItem read;
    if (!ReadDerItem(&p, limit, &read) || read.tag != tag)
        return false;
    *item = read;
    *pos = p;
    return true;
}
