// Whether a file passes the installer's signature check for a list of trusted publishers
// (the built-in list's syntax), as the program on Windows decides it.
// Usage: publisher_check FILE LIST   Exit status 0 accepted, 1 refused, 2 usage error.
#include "trusted_publishers.h"

#include <wx/string.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3)
    {
        std::fputs("usage: publisher_check FILE LIST\n", stderr);
        return 2;
    }
    return AcceptsSignatureOfPublishers(wxString(argv[1]), wxString(argv[2]).utf8_str()) ? 0 : 1;
}
