// The installer's digest check as the program makes it, for the benchmarks:
//   bench_digest FILE HEX   exit status 0 when FILE has the SHA-256 HEX, 1 when not.
#include "installer_digest.h"

#include <cstdio>

int main(int argc, char** argv)
{
    Sha256Digest expected;
    if (argc != 3 || !ParseSha256Hex(argv[2], &expected))
    {
        std::fputs("usage: bench_digest FILE SHA256-HEX\n", stderr);
        return 2;
    }
    return FileHasSha256(wxString::FromUTF8(argv[1]), expected) ? 0 : 1;
}
