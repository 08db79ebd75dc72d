/* What Wine itself costs a program: started and ended, nothing else. With --window it
   also creates and destroys a window, which brings up Wine's desktop process as the
   product's windows do; with --show the window, a captioned one as the progress window
   is, is also shown and hidden before it is destroyed.
   Usage: wine_noop [--window | --show]   Exit status 0, or 1 when no window was made. */
#include <windows.h>

#include <string.h>

int main(int argc, char** argv)
{
    const int show = argc > 1 && strcmp(argv[1], "--show") == 0;
    if (show || (argc > 1 && strcmp(argv[1], "--window") == 0))
    {
        HWND window = CreateWindowExW(0, L"STATIC", L"wine_noop", WS_OVERLAPPEDWINDOW, 0, 0,
                                      300, 200, NULL, NULL, GetModuleHandleW(NULL), NULL);
        if (window == NULL)
            return 1;
        if (show)
        {
            ShowWindow(window, SW_SHOW);
            UpdateWindow(window);
            ShowWindow(window, SW_HIDE);
        }
        DestroyWindow(window);
    }
    return 0;
}
