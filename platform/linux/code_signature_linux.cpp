// The code-signature check on Linux: the project's Authenticode verifier (sigcheck/) on the
// open file, reached through /proc/self/fd so that the verifier reads the very file the
// descriptor holds, unnamed or renamed since.
#include "code_signature.h"

#include "authenticode.h"

#include <string>

namespace
{
SignatureFault FaultOf(AuthenticodeFault fault)
{
    switch (fault)
    {
    case AuthenticodeFault::None:
        return SignatureFault::None;
    case AuthenticodeFault::NotSigned:
        return SignatureFault::NotSigned;
    case AuthenticodeFault::BadSignature:
        return SignatureFault::BadSignature;
    case AuthenticodeFault::ExpiredWithoutTimestamp:
        return SignatureFault::ExpiredWithoutTimestamp;
    case AuthenticodeFault::UntrustedRoot:
        return SignatureFault::UntrustedRoot;
    case AuthenticodeFault::Other:
        break;
    }
    return SignatureFault::Other;
}
} // namespace

SignatureFault PlatformCheckCodeSignature(const wxFile& file, const wxString&,
                                          std::vector<std::string>* signerChain)
{
    if (!file.IsOpened())
        return SignatureFault::Unreadable;
    const std::string self = "/proc/self/fd/" + std::to_string(file.fd());
    // The verifier's reason is for the verify-signature tool: here nothing is shown or logged.
    AuthenticodeFault fault = AuthenticodeFault::Other;
    VerifyAuthenticodeFile(self.c_str(), nullptr, signerChain, &fault);
    return FaultOf(fault);
}
