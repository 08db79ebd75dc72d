// The program's entry point, ahead of the C runtime, the toolkit's start-up and every
// static initialiser: from here on DLLs load from the system folder only, so that a DLL
// planted beside the program (users start it from their Downloads folder) never runs.
// The DLLs the loader resolves before this are KnownDLLs, which Windows takes from its
// system folder anyway; every other one is delay-loaded, from the system folder (below).
#include <windows.h>

#include <delayimp.h>

extern "C" int WinMainCRTStartup(void);

// The name is fixed so that the linker's --entry finds it on both processors.
extern "C" int StowlineStartup(void) __asm__("StowlineStartup");

namespace
{

// What the program, the toolkit, libcurl and the system DLLs they use load by name, and
// Windows would look for beside the program first where the search cannot be kept to
// the system folder. Loaded from the system folder here, before anything asks for them;
// a DLL once loaded is found by its name and not looked for again. One that this
// Windows lacks is skipped. Each one that Wine loads showed in its WINEDEBUG=+loaddll
// trace of every end-to-end run, 32-bit and 64-bit; the rest are Windows' own loads,
// which Wine's DLLs do not make. The KnownDLLs of every Windows from Vista on are not
// here: Windows takes them from the system folder anyway.
const wchar_t* const namedSystemDlls[] = {
    // COMCTL32's own imports, resolved when the activation context loads it by name.
    L"uxtheme.dll", L"msimg32.dll", L"dwmapi.dll",
    // The program's delay-loaded DLLs, and CRYPT32's MSASN1, which Windows' DLLs may load
    // before the program does.
    L"version.dll", L"usp10.dll", L"winmm.dll", L"oleacc.dll", L"winspool.drv",
    L"msasn1.dll", L"crypt32.dll", L"bcrypt.dll", L"wintrust.dll",
    // Name resolution (WS2_32, IPHLPAPI), ahead of SECUR32, whose packages use them.
    L"dnsapi.dll", L"winnsi.dll", L"iphlpapi.dll", L"mswsock.dll", L"dhcpcsvc.dll",
    L"winhttp.dll",
    // Security packages and cryptographic providers: Schannel for libcurl, the signature
    // check's CRYPT32 and WINTRUST.
    L"cryptbase.dll", L"sspicli.dll", L"secur32.dll", L"schannel.dll", L"cryptsp.dll",
    L"rsaenh.dll", L"ncrypt.dll", L"cryptnet.dll",
    // The shell's, when it opens the installer.
    L"profapi.dll", L"userenv.dll", L"propsys.dll", L"apphelp.dll", L"setupapi.dll",
    L"clbcatq.dll",
};

// LoadLibraryExW's search flags, which came with Windows 7's 2011 loader update
// (KB2533623) together with SetDefaultDllDirectories.
bool hasSearchFlags = false;

HMODULE LoadFromSystemFolder(const wchar_t* name)
{
    if (hasSearchFlags)
        return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    // GetSystemDirectoryW names System32, which the WoW64 redirector turns into SysWOW64
    // for the 32-bit program on 64-bit Windows. The altered search looks for the DLL's
    // own imports in its folder first.
    wchar_t path[2 * MAX_PATH];
    const UINT folderLength = GetSystemDirectoryW(path, MAX_PATH);
    if (folderLength == 0 || folderLength >= MAX_PATH)
        return nullptr;
    path[folderLength] = L'\\';
    lstrcpynW(path + folderLength + 1, name, MAX_PATH);
    return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

} // namespace

int StowlineStartup(void)
{
    using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);
    const auto setDefaultDllDirectories = reinterpret_cast<SetDefaultDllDirectoriesFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"),
                                               "SetDefaultDllDirectories")));
    hasSearchFlags = setDefaultDllDirectories != nullptr;
    // Vista (6.0) with the update has the call, but shell objects are reported to fail to
    // be made after it; the program opens the installer through the shell, so there it
    // is left out and Vista is treated as a Windows without the call.
    const WORD version = LOWORD(GetVersion());
    const bool vista = LOBYTE(version) == 6 && HIBYTE(version) == 0;
    SetDllDirectoryW(L"");
    if (vista || !hasSearchFlags || !setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32))
    {
        // The search still starts with the program's folder.
        for (const wchar_t* name : namedSystemDlls)
            LoadFromSystemFolder(name);
    }
    return WinMainCRTStartup();
}

namespace
{

HMODULE LoadDelayLoadedFromSystem(const char* dllName)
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
    return LoadFromSystemFolder(name);
}

// Called by the delay-load helper before it loads a DLL by its bare name through the
// search order, which on Vista and an unpatched Windows 7 still holds the program's
// folder. A DLL that cannot be loaded from the system ends the program as every other
// failure does, silently with status -1, rather than being looked for anywhere else or
// raising the helper's exception, which nothing handles (Windows' crash report). The
// program has nothing to flush then: its download, unnamed until it has been judged, is
// deleted on close and it writes no other file.
FARPROC WINAPI LoadDelayLoadedDll(unsigned notification, PDelayLoadInfo info)
{
    if (notification != dliNotePreLoadLibrary)
        return nullptr;
    const HMODULE module = LoadDelayLoadedFromSystem(info->szDll);
    if (!module)
        ExitProcess(255);
    return reinterpret_cast<FARPROC>(module);
}

// Called by the delay-load helper when a DLL it loaded lacks a function the program asks
// for (an older system's, say): the program ends as when the DLL is missing, before the
// helper raises its exception.
FARPROC WINAPI EndOnDelayLoadFailure(unsigned notification, PDelayLoadInfo)
{
    if (notification == dliFailLoadLib || notification == dliFailGetProc)
        ExitProcess(255);
    return nullptr;
}

} // namespace

// Read by the delay-load helper; defining them here keeps the runtime's empty ones out.
extern "C" PfnDliHook __pfnDliNotifyHook2 = LoadDelayLoadedDll;
extern "C" PfnDliHook __pfnDliFailureHook2 = EndOnDelayLoadFailure;
