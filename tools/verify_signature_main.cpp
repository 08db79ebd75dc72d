// verify-signature FILE: whether the Authenticode signature of a PE file is accepted.
// Exit status 0 accepted, 1 rejected (reason on standard error), 2 usage error.
#include "authenticode.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2 || argv[1][0] == '\0')
    {
        std::fprintf(stderr, "usage: verify-signature FILE\n");
        return 2;
    }
    std::string reason;
    if (VerifyAuthenticodeFile(argv[1], &reason))
        return 0;
    std::fprintf(stderr, "%s: rejected: %s\n", argv[1], reason.c_str());
    return 1;
}
