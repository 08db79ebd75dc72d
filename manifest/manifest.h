// Reading the installer manifest "wininstall.xml" and finding its elements.
// Nothing here blocks on anything but the local file; node pointers are borrowed
// from the document, which the caller owns. Texts are not checked to be addresses.
#pragma once

#include <wx/string.h>
#include <wx/xml/xml.h>

#include <optional>

// Loads the manifest file into an empty document the way the run sequence does, then
// deletes the file whatever happened. True when the document has a root element.
// A file that is not well-formed leaves no root; the toolkit logs why.
bool LoadManifest(const wxString& path, wxXmlDocument& document);

// The first direct child of parent whose name is exactly name (any kind of node is
// compared, grandchildren are not searched), or null; null also for a null parent.
wxXmlNode* FindChildElement(wxXmlNode* parent, const wxString& name);

// The element's first text or CDATA child, untrimmed; empty for null or no such child.
wxString ElementText(const wxXmlNode* element);

// True, with the address, when the root has an "Installer" child whose text is
// neither empty nor exactly "nothing". The address is left alone otherwise.
bool FindInstallerAddress(wxXmlNode* root, wxString* address);

// The "Description" child's text when that child exists, even when it is empty;
// otherwise the built-in product name.
wxString ProductDisplayName(wxXmlNode* root);

// True, with the text, when the root has an "Error" child whose text is neither
// empty nor exactly "nothing". The text is left alone otherwise.
bool FindErrorText(wxXmlNode* root, wxString* text);

// The root's "Sha256" child, the digest the installer must have: true with its text
// (possibly empty) when the root has exactly one child of that name; true with nothing when
// no child of the root, nor any child of those, is named sha256 in any case or with any
// prefix. False for every other use of that name (another case, a prefix, one level down, a
// second one), which must never be read as "no digest". Whether the text is a digest is the
// caller's to say.
bool FindInstallerDigest(wxXmlNode* root, std::optional<wxString>* text);
