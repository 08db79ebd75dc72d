// The order of the checks: the file's layout, the signature entry, the signed content and
// its signer, the image digest, the timestamps, and last the signer's chain (at the stamped
// time when there is a timestamp).
#include "authenticode.h"

#include "chain_policy.h"
#include "pe_image.h"
#include "signed_data.h"
#include "timestamps.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

namespace
{

bool ImageMatchesSignature(InputFile& file, const PeLayout& layout, const SignedImage& image, std::string* reason)
{
    Bytes digest;
    if (!DigestPeImage(file, layout, image.imageDigestMd, &digest, reason))
        return false;
    if (digest != image.imageDigest)
        return Fail(reason, "the file was changed after signing (image digest mismatch)");
    return true;
}

bool EncodeChain(STACK_OF(X509)* chain, std::vector<std::string>* out, std::string* reason)
{
    for (int i = 0; i < sk_X509_num(chain); ++i)
    {
        unsigned char* der = nullptr;
        const int length = i2d_X509(sk_X509_value(chain, i), &der);
        Owned<unsigned char> owner(der);
        if (length <= 0)
            return Fail(reason, "cannot encode the signer chain");
        out->emplace_back(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
    }
    return true;
}

// The chain builder's refusals that name what a publisher must fix.
AuthenticodeFault ChainFault(int verifyError, bool timestamped)
{
    switch (verifyError)
    {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return timestamped ? AuthenticodeFault::Other : AuthenticodeFault::ExpiredWithoutTimestamp;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_CERT_UNTRUSTED:
        return AuthenticodeFault::UntrustedRoot;
    default:
        return AuthenticodeFault::Other;
    }
}

bool Verify(const char* path, std::string* reason, std::vector<std::string>* signerChain, AuthenticodeFault* fault)
{
    InputFile file;
    PeLayout layout;
    Owned<PKCS7> p7;
    SignedImage image;
    *fault = AuthenticodeFault::Other;
    if (!file.Open(path, reason))
        return false;
    if (!ReadPeLayout(file, &layout, reason))
    {
        if (reason->rfind(kNotSignedReason, 0) == 0)
            *fault = AuthenticodeFault::NotSigned;
        return false;
    }
    if (!ReadSignatureEntry(file, layout, &p7, reason) || !VerifySignedContent(p7.get(), &image, reason) ||
        !ImageMatchesSignature(file, layout, image, reason))
    {
        *fault = AuthenticodeFault::BadSignature;
        return false;
    }

    Owned<X509_STORE> store;
    if (!OpenTrustStore(&store, reason))
        return false;
    StampedSignature stamped;
    stamped.signer = image.signer;
    stamped.certs = image.certs;
    stamped.store = store.get();
    bool timestamped = false;
    time_t stampTime = 0;
    if (!VerifyTimestamps(stamped, &timestamped, &stampTime, reason))
        return false;

    // A lifetime-signing certificate is good only while it is valid, timestamp or not.
    const bool atStampTime = timestamped && !HasLifetimeSigning(image.view.cert);
    OwnedCerts chain;
    int verifyError = 0;
    if (!VerifyChain(store.get(), image.view.cert, image.certs, atStampTime ? &stampTime : nullptr,
                     Usage::CodeSigning, "signer", reason, signerChain ? &chain : nullptr, &verifyError))
    {
        *fault = ChainFault(verifyError, timestamped);
        return false;
    }
    if (signerChain != nullptr && !EncodeChain(chain.get(), signerChain, reason))
        return false;
    *fault = AuthenticodeFault::None;
    return true;
}

} // namespace

bool VerifyAuthenticodeFile(const char* path, std::string* reason, std::vector<std::string>* signerChain,
                            AuthenticodeFault* fault)
{
    std::string why;
    AuthenticodeFault kind = AuthenticodeFault::Other;
    if (signerChain)
        signerChain->clear();
    const bool accepted = Verify(path, &why, signerChain, &kind);
    if (fault)
        *fault = kind;
    // Leave nothing behind for the next OpenSSL user in this thread (libcurl's TLS).
    ERR_clear_error();
    if (!accepted && signerChain)
        signerChain->clear();
    if (!accepted && reason)
        *reason = why.empty() ? "rejected" : why;
    return accepted;
}
