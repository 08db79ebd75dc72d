#include "shell.h"

#include <wx/msw/wrapwin.h>

#include <shellapi.h>

#include <memory>

bool ShellOpenFile(const wxString& path, const wxString& parameters,
                   const wxString* workingDirectory, int showCommand)
{
    SHELLEXECUTEINFOW request = {};
    request.cbSize = sizeof(request);
    request.fMask = SEE_MASK_NOCLOSEPROCESS;
    request.hwnd = nullptr;
    request.lpVerb = L"open";
    request.lpFile = path.wc_str();
    request.lpParameters = parameters.wc_str();
    request.lpDirectory = workingDirectory ? workingDirectory->wc_str() : nullptr;
    request.nShow = showCommand;
    if (!ShellExecuteExW(&request))
        return false;
    // The installer runs on its own; its process handle is of no use here.
    std::unique_ptr<void, decltype(&CloseHandle)> process(request.hProcess, &CloseHandle);
    return true;
}

void ShowNativeErrorBox(const wxString& body, const wxString& caption)
{
    MessageBoxW(nullptr, body.wc_str(), caption.wc_str(), MB_ICONERROR);
}

void EnableMessageBoxIcons()
{
    // Windows' message boxes always show their icon.
}
