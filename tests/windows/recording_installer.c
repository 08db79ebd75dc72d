/* Stands in for a real installer in the end-to-end tests: records that it ran, and
   with which command line, in installer-ran.txt beside itself, then ends. */
#include <windows.h>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR commandLine, int show)
{
    (void)instance;
    (void)previous;
    (void)show;
    wchar_t path[MAX_PATH + 32];
    DWORD length = GetModuleFileNameW(NULL, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return 1;
    wchar_t* slash = wcsrchr(path, L'\\');
    wcscpy(slash ? slash + 1 : path, L"installer-ran.txt");

    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    DWORD written = 0;
    const DWORD size = (DWORD)(wcslen(commandLine) * sizeof(wchar_t));
    BOOL ok = WriteFile(file, commandLine, size, &written, NULL) && written == size;
    ok = CloseHandle(file) && ok;
    return ok ? 0 : 1;
}
