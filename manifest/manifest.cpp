/*
 * Loads the manifest and looks up direct children of its root by name. The lookups accept a null
 * root, so after a failed load they simply give their not-found answers.
 */
#include "manifest.h"

#include <wx/filefn.h>
#include <wx/intl.h>

namespace
{

// The service writes this word instead of leaving an element out.
const wxString kNoValue = "nothing";

// Only the first child of that name counts: if it holds "nothing", a later one is not tried. The
// match is exact, so "Nothing" passes as usable.
bool FindUsableText(wxXmlNode* root, const wxString& name, wxString* text)
{
    const wxString found = ElementText(FindChildElement(root, name));
    if (found.empty() || found == kNoValue)
        return false;
    *text = found;
    return true;
}

} // namespace

bool LoadManifest(const wxString& path, wxXmlDocument& document)
{
    // With these flags white-space-only text nodes are dropped, so an element of blanks reads as
    // empty.
    document.Load(path, "UTF-8", wxXMLDOC_NONE);
    // The manifest is deleted as soon as it is read, even when it could not be.
    wxRemoveFile(path);
    return document.GetRoot() != nullptr;
}

wxXmlNode* FindChildElement(wxXmlNode* parent, const wxString& name)
{
    if (!parent)
        return nullptr;
    for (wxXmlNode* child = parent->GetChildren(); child; child = child->GetNext())
    {
        if (child->GetName() == name)
            return child;
    }
    return nullptr;
}

wxString ElementText(const wxXmlNode* element)
{
    return element ? element->GetNodeContent() : wxString();
}

bool FindInstallerAddress(wxXmlNode* root, wxString* address)
{
    return FindUsableText(root, "Installer", address);
}

wxString ProductDisplayName(wxXmlNode* root)
{
    // "nothing" is not filtered here and would be returned as the name.
    if (const wxXmlNode* description = FindChildElement(root, "Description"))
        return ElementText(description);
    return wxGetTranslation("Stowline Keeper");
}

bool FindErrorText(wxXmlNode* root, wxString* text)
{
    return FindUsableText(root, "Error", text);
}

bool FindInstallerDigest(wxXmlNode* root, wxString* text)
{
    // Bypassing FindUsableText keeps an empty or "nothing" digest distinct from an absent one:
    // both return true.
    const wxXmlNode* digest = FindChildElement(root, "Sha256");
    if (!digest)
        return false;
    *text = ElementText(digest);
    return true;
}
