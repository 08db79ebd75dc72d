// Whether a file passes the installer's check for a list of trusted publishers (the built-in
// list's syntax), no digest pinned, as the program on Windows decides it.
// Usage: publisher_check FILE LIST   Exit status 0 accepted, 1 refused (the reason on stderr), 2 usage error.
#include "installer_trust.h"

#include <wx/string.h>

#include <cstdio>
#include <optional>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3)
    {
        std::fputs("usage: publisher_check FILE LIST\n", stderr);
        return 2;
    }
    const InstallerRefusal verdict = JudgeInstaller(wxString(argv[1]), std::nullopt, wxString(argv[2]).utf8_str());
    if (verdict == InstallerRefusal::None)
        return 0;
    std::fprintf(stderr, "%s\n", DescribeRefusal(verdict));
    return 1;
}
