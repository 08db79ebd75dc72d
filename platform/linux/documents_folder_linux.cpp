#include "documents_folder.h"

#include <glib.h>

#include <wx/filename.h>
#include <wx/utils.h>

wxString QueryDocumentsFolder()
{
    // GLib answers the home folder itself when no XDG documents folder is configured;
    // that would put the download folder beside the home folder, so fall back to
    // ~/Documents instead.
    const wxString home = wxGetHomeDir();
    const gchar* xdgDocuments = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    if (xdgDocuments && *xdgDocuments)
    {
        const wxString configured = wxString::FromUTF8(xdgDocuments);
        wxFileName configuredName = wxFileName::DirName(configured);
        if (!home.empty() && !configuredName.SameAs(wxFileName::DirName(home)))
            return configured;
    }
    if (home.empty())
        return wxString();
    return wxFileName(home, "Documents").GetFullPath();
}
