// The program's entry point, ahead of the C runtime, the toolkit's start-up and every
// static initialiser: from here on DLLs load from the system folder only, so that a DLL
// planted beside the program (users start it from their Downloads folder) never runs.
#include <windows.h>

extern "C" int WinMainCRTStartup(void);

// The name is fixed so that the linker's --entry finds it on both processors.
extern "C" int StowlineStartup(void) __asm__("StowlineStartup");

// The imports the loader resolves before the entry point: Windows 10 1607 and later take
// DependentLoadFlags (named Reserved1 in MinGW's header) from the system folder too;
// older systems ignore it. Only KnownDLLs are imported statically anyway; the rest are
// delay-loaded, after StowlineStartup has run.
// Constant-initialised: the loader reads it before any code runs. The fields between
// Size and Reserved1 stay zero (their order differs between the 32- and 64-bit forms).
extern "C" const IMAGE_LOAD_CONFIG_DIRECTORY _load_config_used = {
    sizeof(IMAGE_LOAD_CONFIG_DIRECTORY), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    LOAD_LIBRARY_SEARCH_SYSTEM32};

int StowlineStartup(void)
{
    // Vista, and Windows 7 without its 2011 loader update, lack the call; there the
    // delay-loaded DLLs still come before the current folder, which SetDllDirectoryW drops.
    using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);
    const auto setDefaultDllDirectories = reinterpret_cast<SetDefaultDllDirectoriesFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"),
                                               "SetDefaultDllDirectories")));
    if (setDefaultDllDirectories)
        setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    SetDllDirectoryW(L"");
    return WinMainCRTStartup();
}
