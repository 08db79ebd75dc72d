/* What Wine itself costs a program that only starts, makes a window and ends: the window
   brings up Wine's desktop process as the product's windows do. bench.py's peer for the
   product's run under Wine that only fetches the manifest.
   Usage: wine_noop   Exit status 0, or 1 when no window was made. */
#include <windows.h>

int main(void)
{
    HWND window = CreateWindowExW(0, L"STATIC", L"wine_noop", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200,
                                  NULL, NULL, GetModuleHandleW(NULL), NULL);
    if (window == NULL)
        return 1;
    DestroyWindow(window);
    return 0;
}
