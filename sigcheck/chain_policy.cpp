#include "chain_policy.h"

#include <openssl/objects.h>

namespace
{

constexpr const char* kLifetimeSigningOid = "1.3.6.1.4.1.311.10.3.13";

// Extended key usage as Windows chains it: the leaf must name the usage, a CA that
// restricts its usages must allow it.
bool AllowsUsage(X509* cert, bool leaf, Usage usage)
{
    const uint32_t flags = X509_get_extension_flags(cert);
    if (flags & EXFLAG_INVALID)
        return false;
    if (leaf && (flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(cert) & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)))
        return false;
    int critical = 0;
    Owned<EXTENDED_KEY_USAGE> eku(
        static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, &critical, nullptr)));
    if (!eku)
    {
        // Absent: a CA allows every usage, a code-signing leaf may sign code; a timestamping
        // leaf must say so. Present but unreadable or repeated: nothing.
        return critical == -1 && (!leaf || usage == Usage::CodeSigning);
    }
    const int wanted = usage == Usage::CodeSigning ? NID_code_sign : NID_time_stamp;
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i)
    {
        const int nid = OBJ_obj2nid(sk_ASN1_OBJECT_value(eku.get(), i));
        if (nid == wanted || (!leaf && nid == NID_anyExtendedKeyUsage))
            return true;
    }
    return false;
}

// Windows refuses RSA keys under 1024 bits and elliptic curves other than P-256, P-384 and
// P-521 in signing and timestamping chains; no other kind of key signs code.
bool StrongEnoughKey(X509* cert)
{
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (key == nullptr)
        return false;
    switch (EVP_PKEY_get_base_id(key))
    {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
        return EVP_PKEY_get_bits(key) >= 1024;
    case EVP_PKEY_EC:
    {
        char curve[64];
        size_t length = 0;
        if (EVP_PKEY_get_group_name(key, curve, sizeof curve, &length) != 1)
            return false;
        const int nid = OBJ_sn2nid(curve);
        return nid == NID_X9_62_prime256v1 || nid == NID_secp384r1 || nid == NID_secp521r1;
    }
    default:
        return false;
    }
}

// Chain building takes a candidate issuer only when its key verifies the certificate: anyone
// can add a decoy with the right name and key identifier to a signature's certificates.
int IssuedAndSignedBy(X509_STORE_CTX*, X509* cert, X509* issuer)
{
    if (X509_check_issued(issuer, cert) != X509_V_OK)
        return 0;
    if (cert == issuer)
        return 1; // asked whether it is self-issued; old roots' own signatures may not verify
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    return key != nullptr && X509_verify(cert, key) == 1 ? 1 : 0;
}

// Roots from before basicConstraints was common are version 3 without it; Windows treats a
// trusted root as a CA. Only the chain's last certificate, taken from the trust store and
// self-signed, gets this; a CA certificate sent with the signature must say it is one.
int AcceptOldTrustedRoots(int ok, X509_STORE_CTX* ctx)
{
    if (ok || X509_STORE_CTX_get_error(ctx) != X509_V_ERR_INVALID_CA)
        return ok;
    const int depth = X509_STORE_CTX_get_error_depth(ctx);
    X509* cert = X509_STORE_CTX_get_current_cert(ctx);
    const uint32_t flags = cert ? X509_get_extension_flags(cert) : 0;
    return cert != nullptr && depth == sk_X509_num(X509_STORE_CTX_get0_chain(ctx)) - 1 &&
                   depth >= X509_STORE_CTX_get_num_untrusted(ctx) && (flags & EXFLAG_SS) &&
                   !(flags & EXFLAG_BCONS) && X509_get_version(cert) == X509_VERSION_3
               ? 1
               : 0;
}

} // namespace

bool OpenTrustStore(Owned<X509_STORE>* store, std::string* reason)
{
    store->reset(X509_STORE_new());
    if (!*store || X509_STORE_set_default_paths(store->get()) != 1)
        return Fail(reason, "cannot load the trust store");
    X509_STORE_set_check_issued(store->get(), IssuedAndSignedBy);
    X509_STORE_set_verify_cb(store->get(), AcceptOldTrustedRoots);
    return true;
}

bool VerifyChain(X509_STORE* store, X509* leaf, STACK_OF(X509)* untrusted, const time_t* at, Usage usage,
                 const char* who, std::string* reason, OwnedCerts* verified, int* verifyError)
{
    if (verifyError)
        *verifyError = 0;
    Owned<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf, untrusted) != 1)
        return Fail(reason, std::string("cannot check the ") + who + " certificate");
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    if (at)
        X509_VERIFY_PARAM_set_time(param, *at);
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_POLICY_CHECK);
    if (X509_verify_cert(ctx.get()) != 1)
    {
        if (verifyError)
            *verifyError = X509_STORE_CTX_get_error(ctx.get());
        return Fail(reason, std::string(who) + " certificate: " +
                                X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
    }
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
    for (int i = 0; i < sk_X509_num(chain); ++i)
    {
        if (!AllowsUsage(sk_X509_value(chain, i), i == 0, usage))
            return Fail(reason, std::string(who) + " certificate not allowed for " +
                                    (usage == Usage::CodeSigning ? "code signing" : "timestamping"));
        if (!StrongEnoughKey(sk_X509_value(chain, i)))
            return Fail(reason, std::string(who) + " chain holds a weak or unsupported key");
    }
    if (verified)
    {
        verified->reset(X509_STORE_CTX_get1_chain(ctx.get()));
        if (!*verified)
            return Fail(reason, std::string("cannot keep the ") + who + " chain");
    }
    return true;
}

bool HasLifetimeSigning(X509* cert)
{
    Owned<EXTENDED_KEY_USAGE> eku(
        static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr)));
    for (int i = 0; eku && i < sk_ASN1_OBJECT_num(eku.get()); ++i)
        if (IsOid(sk_ASN1_OBJECT_value(eku.get(), i), kLifetimeSigningOid))
            return true;
    return false;
}
