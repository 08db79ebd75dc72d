#include "code_signature.h"

#include "authenticode.h"

bool PlatformAcceptsCodeSignature(const wxString& path)
{
    // A path that does not convert to the file-name encoding arrives empty and is rejected.
    // The reason is for the verify-signature tool: here nothing is shown or logged.
    return VerifyAuthenticodeFile(path.fn_str(), nullptr);
}
