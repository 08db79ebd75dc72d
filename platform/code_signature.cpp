// The code-signature check of a file named by its path: opened here, then checked through
// the platform's check of an open file.
#include "code_signature.h"

#include <wx/log.h>

SignatureFault PlatformCheckCodeSignature(const wxString& path, std::vector<std::string>* signerChain)
{
    const wxLogNull quiet; // a file that cannot be opened is the answer, not news
    const wxFile file(path, wxFile::read);
    if (!file.IsOpened())
        return SignatureFault::Unreadable;
    return PlatformCheckCodeSignature(file, path, signerChain);
}
