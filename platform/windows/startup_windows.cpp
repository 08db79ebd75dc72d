// The program's entry point, ahead of the C runtime, the toolkit's start-up and every
// static initialiser: from here on DLLs load from the system folder only, so that a DLL
// planted beside the program (users start it from their Downloads folder) never runs.
// The DLLs the loader resolves before this are KnownDLLs, which Windows takes from its
// system folder anyway; every other one is delay-loaded, by its full path (below).
#include <windows.h>

#include <delayimp.h>

extern "C" int WinMainCRTStartup(void);

// The name is fixed so that the linker's --entry finds it on both processors.
extern "C" int StowlineStartup(void) __asm__("StowlineStartup");

int StowlineStartup(void)
{
    // Vista, and Windows 7 without its 2011 loader update, lack the call; there the
    // search still holds the program's folder, which the delay-load hook never asks.
    using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);
    const auto setDefaultDllDirectories = reinterpret_cast<SetDefaultDllDirectoriesFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"),
                                               "SetDefaultDllDirectories")));
    if (setDefaultDllDirectories)
        setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    SetDllDirectoryW(L"");
    return WinMainCRTStartup();
}

namespace
{

HMODULE LoadFromSystem(const char* dllName)
{
    wchar_t name[MAX_PATH];
    if (!MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, dllName, -1, name, MAX_PATH))
        return nullptr;
    // Bound side by side by the application manifest (COMCTL32): by its name, which the
    // activation context resolves into the system's side-by-side store.
    ACTCTX_SECTION_KEYED_DATA boundSideBySide = {};
    boundSideBySide.cbSize = sizeof(boundSideBySide);
    if (FindActCtxSectionStringW(0, nullptr, ACTIVATION_CONTEXT_SECTION_DLL_REDIRECTION, name,
                                 &boundSideBySide))
        return LoadLibraryW(name);
    // Every other one by its full path in the system folder (SysWOW64 for the 32-bit
    // program on 64-bit Windows), its own imports looked for there first.
    wchar_t path[2 * MAX_PATH];
    const UINT folderLength = GetSystemDirectoryW(path, MAX_PATH);
    if (folderLength == 0 || folderLength >= MAX_PATH)
        return nullptr;
    path[folderLength] = L'\\';
    lstrcpyW(path + folderLength + 1, name);
    return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// Called by the delay-load helper before it loads a DLL by its bare name through the
// search order, which on Vista and an unpatched Windows 7 still holds the program's
// folder. A DLL that cannot be loaded from the system ends the program as a missing
// delay-loaded DLL does, rather than being looked for anywhere else.
FARPROC WINAPI LoadDelayLoadedDll(unsigned notification, PDelayLoadInfo info)
{
    if (notification != dliNotePreLoadLibrary)
        return nullptr;
    const HMODULE module = LoadFromSystem(info->szDll);
    if (!module)
        RaiseException(VcppException(ERROR_SEVERITY_ERROR, ERROR_MOD_NOT_FOUND), 0, 0, nullptr);
    return reinterpret_cast<FARPROC>(module);
}

} // namespace

// Read by the delay-load helper; defining it here keeps the runtime's empty one out.
extern "C" PfnDliHook __pfnDliNotifyHook2 = LoadDelayLoadedDll;
