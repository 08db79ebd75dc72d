/* Stands in for a DLL that a web page left in the Downloads folder beside the program,
   under the name of a system DLL. Once loaded into a process it leaves NAME.ran beside
   itself, so a test can tell that it ran. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH)
    {
        wchar_t path[MAX_PATH + 8];
        const DWORD length = GetModuleFileNameW(instance, path, MAX_PATH);
        if (length > 0 && length < MAX_PATH)
        {
            lstrcpyW(path + length, L".ran");
            const HANDLE record = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                                              FILE_ATTRIBUTE_NORMAL, NULL);
            if (record != INVALID_HANDLE_VALUE)
                CloseHandle(record);
        }
    }
    return TRUE;
}
