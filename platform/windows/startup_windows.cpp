// The program's entry point, ahead of the C runtime, the toolkit's start-up and every
// static initialiser: from here on DLLs load from the system folder only, so that a DLL
// planted beside the program (users start it from their Downloads folder) never runs.
// The DLLs the loader resolves before this are KnownDLLs, which Windows takes from its
// system folder anyway; every other one is delay-loaded, after this has run.
#include <windows.h>

extern "C" int WinMainCRTStartup(void);

// The name is fixed so that the linker's --entry finds it on both processors.
extern "C" int StowlineStartup(void) __asm__("StowlineStartup");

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
