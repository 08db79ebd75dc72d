#include "system_probe.h"

#include <wx/utils.h>

#include <windows.h>

bool IsWindowsSystem()
{
    return true;
}

void QueryOsVersion(int* major, int* minor)
{
    wxGetOsVersion(major, minor);
}

bool QueryIs64BitSystem()
{
    // A 64-bit process runs only on 64-bit Windows; the product is the 32-bit build.
    if (sizeof(void*) == 8)
        return true;
    // Looked up by name: systems older than XP SP2 do not have the function.
    typedef BOOL(WINAPI * IsWow64ProcessFunction)(HANDLE, PBOOL);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (!kernel)
        return false;
    IsWow64ProcessFunction isWow64Process = reinterpret_cast<IsWow64ProcessFunction>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "IsWow64Process")));
    BOOL isWow64 = FALSE;
    if (!isWow64Process || !isWow64Process(GetCurrentProcess(), &isWow64))
        return false;
    return isWow64 != FALSE;
}
