#include "code_signature.h"

#include "authenticode.h"

#include <openssl/evp.h>

bool PlatformAcceptsCodeSignature(const wxString& path, std::vector<std::string>* signerChain)
{
    // A path that does not convert to the file-name encoding arrives empty and is rejected.
    // The reason is for the verify-signature tool: here nothing is shown or logged.
    return VerifyAuthenticodeFile(path.fn_str(), nullptr, signerChain);
}

bool PlatformSha256(const std::string& bytes, Sha256Digest* digest)
{
    unsigned int size = 0;
    return EVP_Digest(bytes.data(), bytes.size(), digest->data(), &size, EVP_sha256(), nullptr) == 1 &&
           size == digest->size();
}
