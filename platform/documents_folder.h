// The user's Documents folder, from which the download folder is derived.
// Returns at once; an empty string when the folder cannot be determined.
// The folder is not required to exist and nothing is created here.
#pragma once

#include <wx/string.h>

wxString QueryDocumentsFolder();
