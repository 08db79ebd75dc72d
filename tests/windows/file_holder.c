/* Does to a new file what another program may do while the downloader still checks it:
   waits for the file to appear and then, as a virus scanner looks at a new file, holds it
   open for reading without delete sharing, or marks it read-only. Writes to the file
   REPORT, a line at a time, "waiting" once it watches for the file, then "held" or
   "read-only" once done, "released" when it lets go, or "gone" when the file never came,
   so that a test can start the downloader after the first and know it came first.
     file_holder REPORT PATH hold RELEASE  holds PATH until the file RELEASE exists
     file_holder REPORT PATH first-try     holds PATH until the first try to remove it is
                                           over: a name beside it has come and gone
     file_holder REPORT PATH read-only     marks PATH read-only and ends
   Each wait is bounded by two minutes. */
#include <stdio.h>
#include <wchar.h>
#include <windows.h>

static const DWORD kBoundMs = 120000;
static FILE* g_report;

static int Exists(const wchar_t* path)
{
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

/* The folder of path, into folder. */
static void Say(const char* what)
{
    if (g_report)
    {
        fprintf(g_report, "%s\n", what);
        fflush(g_report);
    }
}

static void FolderOf(const wchar_t* path, wchar_t* folder, size_t size)
{
    const wchar_t* slash = wcsrchr(path, L'\\');
    const size_t length = slash ? (size_t)(slash - path) : 0;
    if (length + 1 > size)
    {
        folder[0] = 0;
        return;
    }
    wmemcpy(folder, path, length);
    folder[length] = 0;
}

/* Whether the folder holds a temporary file of the downloader's, ".NAME.*.part". */
static int TemporaryFileIn(const wchar_t* folder, const wchar_t* name)
{
    wchar_t pattern[MAX_PATH * 2];
    WIN32_FIND_DATAW found;
    HANDLE search;
    _snwprintf(pattern, sizeof pattern / sizeof *pattern, L"%ls\\.%ls.*.part", folder, name);
    pattern[sizeof pattern / sizeof *pattern - 1] = 0;
    search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE)
        return 0;
    FindClose(search);
    return 1;
}

/* Tries action on path until it succeeds: the file may not be there yet, or its writer
   may still hold it without sharing. Woken by each change of a name in the folder. */
static HANDLE WhenThere(const wchar_t* path, const wchar_t* folder, HANDLE (*action)(const wchar_t*))
{
    const HANDLE change = FindFirstChangeNotificationW(folder, FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
    const DWORD start = GetTickCount();
    HANDLE result;
    Say("waiting");
    result = action(path);
    while (result == INVALID_HANDLE_VALUE && GetTickCount() - start < kBoundMs)
    {
        if (change != INVALID_HANDLE_VALUE)
        {
            WaitForSingleObject(change, 1);
            FindNextChangeNotification(change);
        }
        else
            Sleep(1);
        result = action(path);
    }
    if (change != INVALID_HANDLE_VALUE)
        FindCloseChangeNotification(change);
    return result;
}

static HANDLE Hold(const wchar_t* path)
{
    return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, NULL);
}

static HANDLE MarkReadOnly(const wchar_t* path)
{
    /* Any handle but INVALID_HANDLE_VALUE says it is done; nothing is kept open. */
    return SetFileAttributesW(path, FILE_ATTRIBUTE_READONLY) ? (HANDLE)1 : INVALID_HANDLE_VALUE;
}

int wmain(int argc, wchar_t** argv)
{
    wchar_t folder[MAX_PATH * 2];
    const wchar_t* name;
    HANDLE held;
    DWORD start;
    if (argc < 4)
        return 1;
    g_report = _wfopen(argv[1], L"w");
    ++argv;
    --argc;
    FolderOf(argv[1], folder, sizeof folder / sizeof *folder);
    name = wcsrchr(argv[1], L'\\') ? wcsrchr(argv[1], L'\\') + 1 : argv[1];

    if (wcscmp(argv[2], L"read-only") == 0)
    {
        if (WhenThere(argv[1], folder, MarkReadOnly) == INVALID_HANDLE_VALUE)
        {
            Say("gone");
            return 1;
        }
        Say("read-only");
        return 0;
    }

    held = WhenThere(argv[1], folder, Hold);
    if (held == INVALID_HANDLE_VALUE)
    {
        Say("gone");
        return 1;
    }
    Say("held");
    start = GetTickCount();
    if (wcscmp(argv[2], L"first-try") == 0)
    {
        /* The try's temporary file is made, fails to take the file's place and goes. */
        const HANDLE change =
            FindFirstChangeNotificationW(folder, FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
        if (change != INVALID_HANDLE_VALUE)
        {
            WaitForSingleObject(change, kBoundMs);
            FindCloseChangeNotification(change);
        }
        while (TemporaryFileIn(folder, name) && GetTickCount() - start < kBoundMs)
            Sleep(1);
    }
    else if (argc > 3)
    {
        while (!Exists(argv[3]) && GetTickCount() - start < kBoundMs)
            Sleep(10);
    }
    CloseHandle(held);
    Say("released");
    return 0;
}
