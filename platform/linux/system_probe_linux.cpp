#include "system_probe.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstring>

// Both facts are read from the kernel directly: the toolkit's queries start a shell
// running uname(1) for each of them, which costs start-up time and child processes.

bool IsWindowsSystem()
{
    return false;
}

void QueryOsVersion(int* major, int* minor)
{
    *major = 0;
    *minor = 0;
    utsname system;
    if (uname(&system) == 0)
        std::sscanf(system.release, "%d.%d", major, minor);
}

bool QueryIs64BitSystem()
{
    // The toolkit's rule for the machine name: x86_64, aarch64, ppc64, alpha.
    utsname system;
    if (uname(&system) != 0)
        return false;
    return std::strstr(system.machine, "64") || std::strstr(system.machine, "alpha");
}
