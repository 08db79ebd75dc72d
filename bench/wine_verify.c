/* The product's signature-check peer under Wine: one WinVerifyTrust call on the file with
   the product's flags (platform/windows/code_signature_windows.cpp), its state closed
   after. Prints the calls' own time and the verification's status.
   Usage: wine_verify FILE   Exit status 0 when the file is accepted. */
#include <windows.h>

#include <softpub.h>
#include <wintrust.h>

#include <stdio.h>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2)
    {
        fputs("usage: wine_verify FILE\n", stderr);
        return 2;
    }
    WINTRUST_FILE_INFO file = {0};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = argv[1];

    WINTRUST_DATA data = {0};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    const LONG status = WinVerifyTrust((HWND)INVALID_HANDLE_VALUE, &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust((HWND)INVALID_HANDLE_VALUE, &action, &data);
    QueryPerformanceCounter(&end);

    printf("status=0x%08lx seconds=%.4f\n", (unsigned long)status,
           (double)(end.QuadPart - start.QuadPart) / (double)frequency.QuadPart);
    return status == ERROR_SUCCESS ? 0 : 1;
}
