#include "system_probe.h"

#include <wx/utils.h>

bool IsWindowsSystem()
{
    return false;
}

void QueryOsVersion(int* major, int* minor)
{
    wxGetOsVersion(major, minor);
}

bool QueryIs64BitSystem()
{
    return wxIsPlatform64Bit();
}
