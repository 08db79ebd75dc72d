#include "manifest.h"
// placeholder: implemented by its issue
bool LoadManifest(const wxString&, wxXmlDocument&) { return false; }
