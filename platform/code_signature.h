// Whether the platform's code-signing verification accepts a file exactly as it is
// on disk. Blocks while the file is read; shows and logs nothing; any failure
// (unreadable file, no signature, untrusted signer) answers false.
#pragma once

#include <wx/string.h>

bool PlatformAcceptsCodeSignature(const wxString& path);
