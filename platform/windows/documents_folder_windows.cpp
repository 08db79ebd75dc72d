/*
 * Asks the toolkit for the user's documents folder on each call.
 */
#include "documents_folder.h"

#include <wx/stdpaths.h>

wxString QueryDocumentsFolder()
{
    return wxStandardPaths::Get().GetDocumentsDir();
}
