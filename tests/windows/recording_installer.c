/* Stands in for a real installer in the end-to-end tests: records that it ran, as which
   build (its image's link time stamp, as loaded) and with which command line, one line per
   run appended to installer-ran.txt beside itself, then ends. */
#include <windows.h>

#include <stdio.h>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR commandLine, int show)
{
    (void)previous;
    (void)show;
    wchar_t path[MAX_PATH + 32];
    DWORD length = GetModuleFileNameW(NULL, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return 1;
    wchar_t* slash = wcsrchr(path, L'\\');
    wcscpy(slash ? slash + 1 : path, L"installer-ran.txt");

    const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)instance;
    const IMAGE_NT_HEADERS* nt = (const IMAGE_NT_HEADERS*)((const char*)instance + dos->e_lfanew);
    char line[4096];
    int used = snprintf(line, sizeof line, "%08lx ", (unsigned long)nt->FileHeader.TimeDateStamp);
    const int converted = WideCharToMultiByte(CP_UTF8, 0, commandLine, -1, line + used,
                                              (int)sizeof line - used - 2, NULL, NULL);
    if (converted <= 0)
        return 1;
    used += converted - 1;
    line[used++] = '\n';

    HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    DWORD written = 0;
    BOOL ok = WriteFile(file, line, (DWORD)used, &written, NULL) && written == (DWORD)used;
    ok = CloseHandle(file) && ok;
    return ok ? 0 : 1;
}
