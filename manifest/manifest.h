// Reading the installer manifest "wininstall.xml" and finding its elements.
// Nothing here blocks on anything but the local file; node pointers are borrowed
// from the document, which the caller owns.
#pragma once

#include <wx/string.h>
#include <wx/xml/xml.h>

// Loads the manifest file into document the way the run sequence does, then deletes
// the file whatever happened. True when the document has a root element.
bool LoadManifest(const wxString& path, wxXmlDocument& document);
