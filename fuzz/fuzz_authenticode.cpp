// libFuzzer target for the Authenticode verifier: any bytes, handed over as a real file.
// The trust store is empty, so no input can carry a valid signature: an accept is a fault,
// and so is any crash or sanitizer report on the way to the rejection.
#include "authenticode.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

int g_file = -1;
std::string g_path;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // memfd: a regular file that never touches the disk, rewritten for every input.
    g_file = memfd_create("fuzz_authenticode", 0);
    if (g_file < 0)
        std::abort();
    g_path = "/proc/self/fd/" + std::to_string(g_file);
    setenv("SSL_CERT_FILE", "/dev/null", 1);
    setenv("SSL_CERT_DIR", "/nonexistent-trust-dir", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (ftruncate(g_file, 0) != 0 ||
        (size > 0 && pwrite(g_file, data, size, 0) != static_cast<ssize_t>(size)))
        std::abort();
    std::string reason;
    if (VerifyAuthenticodeFile(g_path.c_str(), &reason))
    {
        std::fprintf(stderr, "accepted without a trusted root\n");
        std::abort();
    }
    if (reason.empty())
        std::abort();
    return 0;
}
