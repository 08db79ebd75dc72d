// The platform's SHA-256, by which the built-in publisher list names certificates: the
// known answers of FIPS 180-2 on both builds.
#include "code_signature.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

TEST(PlatformSha256, GivesTheStandardDigests)
{
    const struct
    {
        std::string bytes;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.digest);
        Sha256Digest digest;
        ASSERT_TRUE(PlatformSha256(c.bytes, &digest));
        char hex[65] = {};
        for (size_t i = 0; i < digest.size(); ++i)
            std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        EXPECT_STREQ(hex, c.digest);
    }
}
