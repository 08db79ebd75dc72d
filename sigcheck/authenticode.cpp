#include "authenticode.h"

#include "der_reader.h"
#include "pe_image.h"

#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/ess.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace
{

// Real signatures, nested ones and timestamps included, take a few tens of KiB; the cap
// keeps a hostile table from costing memory.
constexpr uint64_t kMaxSignatureSize = 2u << 20;

constexpr uint16_t kWinCertRevision2 = 0x0200;
constexpr uint16_t kWinCertTypePkcsSignedData = 0x0002;

constexpr const char* kSpcIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";
constexpr const char* kRfc3161TimestampOid = "1.3.6.1.4.1.311.3.3.1";
constexpr const char* kLifetimeSigningOid = "1.3.6.1.4.1.311.10.3.13";
// Encoded value of 1.3.6.1.4.1.311.2.1.15, SPC_PE_IMAGE_DATAOBJ.
constexpr uint8_t kSpcPeImageDataOid[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x0f};

struct OpenSslFree
{
    void operator()(PKCS7* p) const { PKCS7_free(p); }
    void operator()(PKCS7_SIGNER_INFO* p) const { PKCS7_SIGNER_INFO_free(p); }
    void operator()(TS_TST_INFO* p) const { TS_TST_INFO_free(p); }
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(ASN1_TIME* p) const { ASN1_TIME_free(p); }
    void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
    void operator()(EXTENDED_KEY_USAGE* p) const { EXTENDED_KEY_USAGE_free(p); }
    void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
    void operator()(ESS_SIGNING_CERT* p) const { ESS_SIGNING_CERT_free(p); }
    void operator()(ESS_SIGNING_CERT_V2* p) const { ESS_SIGNING_CERT_V2_free(p); }
    void operator()(STACK_OF(X509)* p) const { sk_X509_free(p); }                     // borrowed certificates
    void operator()(STACK_OF(X509_ATTRIBUTE)* p) const { sk_X509_ATTRIBUTE_free(p); } // borrowed attributes
    void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, OpenSslFree>;

// Certificates of our own, freed with the stack.
struct CertsFree
{
    void operator()(STACK_OF(X509)* p) const { sk_X509_pop_free(p, X509_free); }
};
using OwnedCerts = std::unique_ptr<STACK_OF(X509), CertsFree>;

using Bytes = std::vector<unsigned char>;

bool Fail(std::string* reason, const std::string& text)
{
    *reason = text;
    return false;
}

bool IsOid(const ASN1_OBJECT* object, const char* dotted)
{
    char text[128];
    const int length = OBJ_obj2txt(text, sizeof text, object, 1);
    return length > 0 && static_cast<size_t>(length) < sizeof text && std::strcmp(text, dotted) == 0;
}

// The digests that Authenticode may use; MD5 and everything unknown answer null.
const EVP_MD* AllowedDigest(int nid)
{
    switch (nid)
    {
    case NID_sha1:
        return EVP_sha1();
    case NID_sha256:
        return EVP_sha256();
    case NID_sha384:
        return EVP_sha384();
    case NID_sha512:
        return EVP_sha512();
    default:
        return nullptr;
    }
}

const EVP_MD* AllowedDigest(const X509_ALGOR* algorithm)
{
    return algorithm && algorithm->algorithm ? AllowedDigest(OBJ_obj2nid(algorithm->algorithm)) : nullptr;
}

bool Digest(const EVP_MD* md, const unsigned char* data, size_t length, Bytes* out)
{
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data, length, value, &size, md, nullptr) != 1)
        return false;
    out->assign(value, value + size);
    return true;
}

bool Equals(const Bytes& digest, const unsigned char* data, size_t length)
{
    return data != nullptr && digest.size() == length && std::memcmp(digest.data(), data, length) == 0;
}

bool ToUnixTime(const ASN1_TIME* time, time_t* out)
{
    if (time == nullptr || ASN1_TIME_check(time) != 1)
        return false;
    Owned<ASN1_TIME> epoch(ASN1_TIME_set(nullptr, 0));
    int days = 0;
    int seconds = 0;
    if (!epoch || ASN1_TIME_diff(&days, &seconds, epoch.get(), time) != 1)
        return false;
    *out = static_cast<time_t>(days) * 86400 + seconds;
    return true;
}

// What SpcIndirectDataContent says about the image.
struct IndirectData
{
    const unsigned char* value = nullptr; // the SEQUENCE's value
    size_t valueLength = 0;
    const EVP_MD* imageDigestMd = nullptr;
    Bytes imageDigest;
};

// SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue,
//                                       messageDigest DigestInfo }
bool ParseIndirectData(const unsigned char* der, size_t length, IndirectData* out, std::string* reason)
{
    const uint8_t* pos = der;
    const uint8_t* limit = der + length;
    DerItem outer, data, type, digestInfo, algorithm, algorithmOid, digest;
    if (!ReadDerTagged(&pos, limit, 0x30, &outer) || pos != limit)
        return Fail(reason, "malformed SpcIndirectDataContent");
    pos = outer.content;
    if (!ReadDerTagged(&pos, outer.end, 0x30, &data) || !ReadDerTagged(&pos, outer.end, 0x30, &digestInfo) ||
        pos != outer.end)
        return Fail(reason, "malformed SpcIndirectDataContent");

    const uint8_t* inner = data.content;
    if (!ReadDerTagged(&inner, data.end, 0x06, &type) || type.length != sizeof kSpcPeImageDataOid ||
        std::memcmp(type.content, kSpcPeImageDataOid, sizeof kSpcPeImageDataOid) != 0)
        return Fail(reason, "the signature is not for a PE image");

    inner = digestInfo.content;
    if (!ReadDerTagged(&inner, digestInfo.end, 0x30, &algorithm) ||
        !ReadDerTagged(&inner, digestInfo.end, 0x04, &digest) || inner != digestInfo.end)
        return Fail(reason, "malformed image digest");
    const uint8_t* algorithmPos = algorithm.content;
    if (!ReadDerTagged(&algorithmPos, algorithm.end, 0x06, &algorithmOid))
        return Fail(reason, "malformed image digest algorithm");
    if (algorithmPos != algorithm.end)
    {
        DerItem parameters;
        if (!ReadDerTagged(&algorithmPos, algorithm.end, 0x05, &parameters) || parameters.length != 0 ||
            algorithmPos != algorithm.end)
            return Fail(reason, "malformed image digest algorithm");
    }
    const unsigned char* oidPos = algorithmOid.start;
    Owned<ASN1_OBJECT> oid(d2i_ASN1_OBJECT(nullptr, &oidPos, algorithmOid.end - algorithmOid.start));
    if (!oid)
        return Fail(reason, "malformed image digest algorithm");
    out->imageDigestMd = AllowedDigest(OBJ_obj2nid(oid.get()));
    if (out->imageDigestMd == nullptr)
        return Fail(reason, "image digest algorithm not allowed");
    if (digest.length != static_cast<size_t>(EVP_MD_get_size(out->imageDigestMd)))
        return Fail(reason, "image digest of the wrong length");
    out->imageDigest.assign(digest.content, digest.end);
    out->value = outer.content;
    out->valueLength = outer.length;
    return true;
}

enum class Lookup
{
    Absent,
    Found,
    Malformed
};

// The value of an attribute that must occur at most once and hold exactly one value.
Lookup SingleAttribute(STACK_OF(X509_ATTRIBUTE)* attributes, int nid, ASN1_TYPE** value)
{
    Lookup result = Lookup::Absent;
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i)
    {
        X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(attributes, i);
        if (OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attribute)) != nid)
            continue;
        if (result != Lookup::Absent || X509_ATTRIBUTE_count(attribute) != 1)
            return Lookup::Malformed;
        *value = X509_ATTRIBUTE_get0_type(attribute, 0);
        result = *value ? Lookup::Found : Lookup::Malformed;
    }
    return result;
}

// The parts of a SignerInfo that are checked, read from PKCS#7 or from CMS.
struct SignerView
{
    const X509_ALGOR* digestAlgorithm = nullptr;
    const X509_ALGOR* signatureAlgorithm = nullptr;
    const ASN1_OCTET_STRING* signatureValue = nullptr;
    STACK_OF(X509_ATTRIBUTE)* signedAttributes = nullptr; // in their encoded order
    // Every certificate that matches the signer's identifier: unsigned certificates can be
    // added by anyone, so the first match need not be the signer's.
    std::vector<X509*> candidates;
    X509* cert = nullptr; // the candidate whose key made the signature, once verified
};

// Authenticode's own signer, named by issuer and serial.
bool ViewPkcs7Signer(PKCS7_SIGNER_INFO* signer, STACK_OF(X509)* certs, SignerView* view)
{
    if (signer == nullptr || signer->issuer_and_serial == nullptr)
        return false;
    view->digestAlgorithm = signer->digest_alg;
    view->signatureAlgorithm = signer->digest_enc_alg;
    view->signatureValue = signer->enc_digest;
    view->signedAttributes = signer->auth_attr;
    for (int i = 0; i < sk_X509_num(certs); ++i)
    {
        X509* cert = sk_X509_value(certs, i);
        if (X509_NAME_cmp(X509_get_issuer_name(cert), signer->issuer_and_serial->issuer) == 0 &&
            ASN1_INTEGER_cmp(X509_get0_serialNumber(cert), signer->issuer_and_serial->serial) == 0)
            view->candidates.push_back(cert);
    }
    return true;
}

// A CMS signer, named by issuer and serial or by subject key identifier; attributes holds
// the signed attributes, borrowed.
bool ViewCmsSigner(CMS_SignerInfo* signer, STACK_OF(X509)* certs, Owned<STACK_OF(X509_ATTRIBUTE)>* attributes,
                   SignerView* view)
{
    X509_ALGOR* digest = nullptr;
    X509_ALGOR* signature = nullptr;
    CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digest, &signature);
    attributes->reset(sk_X509_ATTRIBUTE_new_null());
    if (!*attributes)
        return false;
    for (int i = 0; i < CMS_signed_get_attr_count(signer); ++i)
        if (!sk_X509_ATTRIBUTE_push(attributes->get(), CMS_signed_get_attr(signer, i)))
            return false;
    view->digestAlgorithm = digest;
    view->signatureAlgorithm = signature;
    view->signatureValue = CMS_SignerInfo_get0_signature(signer);
    view->signedAttributes = attributes->get();
    for (int i = 0; i < sk_X509_num(certs); ++i)
        if (CMS_SignerInfo_cert_cmp(signer, sk_X509_value(certs, i)) == 0)
            view->candidates.push_back(sk_X509_value(certs, i));
    return true;
}

// The certificate's key made the signature, with a digest and key type that agree.
bool CheckSignatureValue(const SignerView& signer, X509* cert, const EVP_MD* md, const unsigned char* signed_,
                         size_t signedLength)
{
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (key == nullptr || signer.signatureAlgorithm == nullptr || signer.signatureValue == nullptr)
        return false;
    const int keyType = EVP_PKEY_get_base_id(key);
    if (keyType != EVP_PKEY_RSA && keyType != EVP_PKEY_EC)
        return false;
    const int algorithm = OBJ_obj2nid(signer.signatureAlgorithm->algorithm);
    int mdNid = NID_undef;
    int keyNid = NID_undef;
    if (OBJ_find_sigid_algs(algorithm, &mdNid, &keyNid))
    {
        if (mdNid != EVP_MD_get_type(md) || keyNid != keyType)
            return false;
    }
    else if (algorithm != keyType)
    {
        return false;
    }
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), signer.signatureValue->data, signer.signatureValue->length, signed_,
                            signedLength) == 1;
}

struct ContentTypeRule
{
    int nid = NID_undef;           // when the OID has a NID
    const char* dotted = nullptr;  // when it has none
    bool required = true;
};

bool ContentTypeMatches(const ASN1_OBJECT* object, const ContentTypeRule& rule)
{
    return rule.dotted ? IsOid(object, rule.dotted) : OBJ_obj2nid(object) == rule.nid;
}

// Checks a SignerInfo over its content: the signed attributes name the content type and
// carry the content's digest, and the signer certificate signed them.
bool VerifySignerInfo(SignerView& signer, const unsigned char* content, size_t contentLength,
                      const ContentTypeRule& contentType, std::string* reason)
{
    const EVP_MD* md = AllowedDigest(signer.digestAlgorithm);
    if (md == nullptr)
        return Fail(reason, "signer digest algorithm not allowed");
    STACK_OF(X509_ATTRIBUTE)* attributes = signer.signedAttributes;
    if (sk_X509_ATTRIBUTE_num(attributes) <= 0)
        return Fail(reason, "no signed attributes");

    ASN1_TYPE* value = nullptr;
    const Lookup type = SingleAttribute(attributes, NID_pkcs9_contentType, &value);
    if (type == Lookup::Malformed || (type == Lookup::Absent && contentType.required) ||
        (type == Lookup::Found &&
         (value->type != V_ASN1_OBJECT || !ContentTypeMatches(value->value.object, contentType))))
        return Fail(reason, "wrong content type attribute");

    if (SingleAttribute(attributes, NID_pkcs9_messageDigest, &value) != Lookup::Found ||
        value->type != V_ASN1_OCTET_STRING)
        return Fail(reason, "no message digest attribute");
    Bytes expected;
    if (!Digest(md, content, contentLength, &expected))
        return Fail(reason, "cannot compute the message digest");
    if (!Equals(expected, value->value.octet_string->data, value->value.octet_string->length))
        return Fail(reason, "message digest mismatch");

    if (signer.candidates.empty())
        return Fail(reason, "signer certificate not found");
    unsigned char* encoded = nullptr;
    const int encodedLength = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(attributes), &encoded,
                                            ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    Owned<unsigned char> encodedOwner(encoded);
    for (size_t i = 0; encodedLength > 0 && i < signer.candidates.size() && signer.cert == nullptr; ++i)
        if (CheckSignatureValue(signer, signer.candidates[i], md, encoded, static_cast<size_t>(encodedLength)))
            signer.cert = signer.candidates[i];
    if (signer.cert == nullptr)
        return Fail(reason, "bad signature");
    return true;
}

enum class Usage
{
    CodeSigning,
    TimeStamping
};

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

bool HasLifetimeSigning(X509* cert)
{
    Owned<EXTENDED_KEY_USAGE> eku(
        static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr)));
    for (int i = 0; eku && i < sk_ASN1_OBJECT_num(eku.get()); ++i)
        if (IsOid(sk_ASN1_OBJECT_value(eku.get(), i), kLifetimeSigningOid))
            return true;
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

// Builds a chain from leaf through untrusted to a root of the store, valid at the given
// time (or now), under the certificates' policy constraints, whose certificates allow the
// usage and carry strong enough keys.
bool VerifyChain(X509_STORE* store, X509* leaf, STACK_OF(X509)* untrusted, const time_t* at, Usage usage,
                 const char* who, std::string* reason, OwnedCerts* verified = nullptr)
{
    Owned<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf, untrusted) != 1)
        return Fail(reason, std::string("cannot check the ") + who + " certificate");
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    if (at)
        X509_VERIFY_PARAM_set_time(param, *at);
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_POLICY_CHECK);
    if (X509_verify_cert(ctx.get()) != 1)
        return Fail(reason, std::string(who) + " certificate: " +
                                X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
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
        verified->reset(X509_STORE_CTX_get1_chain(ctx.get()));
    return true;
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

// The certificates of both stacks, borrowed.
Owned<STACK_OF(X509)> JoinCerts(STACK_OF(X509)* first, STACK_OF(X509)* second)
{
    Owned<STACK_OF(X509)> joined(sk_X509_new_null());
    for (STACK_OF(X509)* part : {first, second})
        for (int i = 0; joined && i < sk_X509_num(part); ++i)
            if (!sk_X509_push(joined.get(), sk_X509_value(part, i)))
                joined.reset();
    return joined;
}

struct Signature
{
    PKCS7_SIGNER_INFO* signer = nullptr;
    STACK_OF(X509)* certs = nullptr;
    X509_STORE* store = nullptr;
};

// Decodes the value of a single-valued attribute that holds a SEQUENCE: absent is fine,
// repeated or unreadable is not.
template <typename T>
bool DecodeOptionalAttribute(STACK_OF(X509_ATTRIBUTE)* attributes, int nid,
                             T* (*decode)(T**, const unsigned char**, long), Owned<T>* out)
{
    ASN1_TYPE* value = nullptr;
    const Lookup found = SingleAttribute(attributes, nid, &value);
    if (found != Lookup::Found)
        return found == Lookup::Absent;
    if (value->type != V_ASN1_SEQUENCE)
        return false;
    const unsigned char* pos = value->value.sequence->data;
    out->reset(decode(nullptr, &pos, value->value.sequence->length));
    return *out && pos == value->value.sequence->data + value->value.sequence->length;
}

// The token's ESS signing-certificate attributes (v1, v2), when present, name the TSA's
// certificate first and only certificates of its verified chain after it.
bool NamesItsSigner(STACK_OF(X509_ATTRIBUTE)* attributes, STACK_OF(X509)* chain)
{
    Owned<ESS_SIGNING_CERT> v1;
    Owned<ESS_SIGNING_CERT_V2> v2;
    if (!DecodeOptionalAttribute(attributes, NID_id_smime_aa_signingCertificate, d2i_ESS_SIGNING_CERT, &v1) ||
        !DecodeOptionalAttribute(attributes, NID_id_smime_aa_signingCertificateV2, d2i_ESS_SIGNING_CERT_V2, &v2))
        return false;
    return (!v1 && !v2) || OSSL_ESS_check_signing_certs(v1.get(), v2.get(), chain, 0) == 1;
}

// An RFC 3161 token whose imprint is the digest of the signature value. It is read as CMS:
// timestamping services also name their signer by key identifier and send attribute
// certificates along, which PKCS#7 cannot read.
bool VerifyRfc3161Timestamp(const Signature& signature, const ASN1_STRING* value, time_t* when,
                            std::string* reason)
{
    const unsigned char* pos = value->data;
    Owned<CMS_ContentInfo> token(d2i_CMS_ContentInfo(nullptr, &pos, value->length));
    if (!token || pos != value->data + value->length || OBJ_obj2nid(CMS_get0_type(token.get())) != NID_pkcs7_signed ||
        OBJ_obj2nid(CMS_get0_eContentType(token.get())) != NID_id_smime_ct_TSTInfo)
        return Fail(reason, "malformed timestamp");
    ASN1_OCTET_STRING** content = CMS_get0_content(token.get());
    if (content == nullptr || *content == nullptr)
        return Fail(reason, "malformed timestamp");
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(token.get());
    if (sk_CMS_SignerInfo_num(signers) != 1)
        return Fail(reason, "timestamp must have exactly one signer");
    const ASN1_OCTET_STRING* tst = *content;
    pos = tst->data;
    Owned<TS_TST_INFO> info(d2i_TS_TST_INFO(nullptr, &pos, tst->length));
    if (!info || pos != tst->data + tst->length)
        return Fail(reason, "malformed timestamp");

    TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info.get());
    const EVP_MD* md = imprint ? AllowedDigest(TS_MSG_IMPRINT_get_algo(imprint)) : nullptr;
    const ASN1_OCTET_STRING* stamped = imprint ? TS_MSG_IMPRINT_get_msg(imprint) : nullptr;
    Bytes expected;
    if (md == nullptr || stamped == nullptr)
        return Fail(reason, "timestamp imprint algorithm not allowed");
    if (!Digest(md, signature.signer->enc_digest->data, signature.signer->enc_digest->length, &expected) ||
        !Equals(expected, stamped->data, stamped->length))
        return Fail(reason, "the timestamp is for another signature");

    // The TSA's certificates may travel in the token or with the signature.
    OwnedCerts tokenCerts(CMS_get1_certs(token.get()));
    Owned<STACK_OF(X509)> certs = JoinCerts(tokenCerts.get(), signature.certs);
    SignerView tsa;
    Owned<STACK_OF(X509_ATTRIBUTE)> attributes;
    if (!certs || !ViewCmsSigner(sk_CMS_SignerInfo_value(signers, 0), certs.get(), &attributes, &tsa))
        return Fail(reason, "cannot check the timestamp");
    ContentTypeRule tstInfo;
    tstInfo.nid = NID_id_smime_ct_TSTInfo;
    if (!VerifySignerInfo(tsa, tst->data, static_cast<size_t>(tst->length), tstInfo, reason))
        return Fail(reason, "timestamp: " + *reason);
    if (!ToUnixTime(TS_TST_INFO_get_time(info.get()), when))
        return Fail(reason, "malformed timestamp time");
    OwnedCerts chain;
    if (!VerifyChain(signature.store, tsa.cert, certs.get(), when, Usage::TimeStamping, "timestamp", reason, &chain))
        return false;
    if (!NamesItsSigner(tsa.signedAttributes, chain.get()))
        return Fail(reason, "timestamp: the signing-certificate attribute names another certificate");
    return true;
}

// A PKCS#9 countersignature of the signature value, with its signing time.
bool VerifyCountersignature(const Signature& signature, const ASN1_STRING* value, time_t* when,
                            std::string* reason)
{
    const unsigned char* pos = value->data;
    Owned<PKCS7_SIGNER_INFO> counter(d2i_PKCS7_SIGNER_INFO(nullptr, &pos, value->length));
    if (!counter || pos != value->data + value->length)
        return Fail(reason, "malformed countersignature");
    SignerView tsa;
    if (!ViewPkcs7Signer(counter.get(), signature.certs, &tsa))
        return Fail(reason, "malformed countersignature");
    ContentTypeRule data;
    data.nid = NID_pkcs7_data;
    data.required = false;
    if (!VerifySignerInfo(tsa, signature.signer->enc_digest->data,
                          static_cast<size_t>(signature.signer->enc_digest->length), data, reason))
        return Fail(reason, "countersignature: " + *reason);
    ASN1_TYPE* signingTime = nullptr;
    if (SingleAttribute(counter->auth_attr, NID_pkcs9_signingTime, &signingTime) != Lookup::Found ||
        (signingTime->type != V_ASN1_UTCTIME && signingTime->type != V_ASN1_GENERALIZEDTIME) ||
        !ToUnixTime(signingTime->value.utctime, when))
        return Fail(reason, "countersignature without a valid signing time");
    return VerifyChain(signature.store, tsa.cert, signature.certs, when, Usage::TimeStamping, "timestamp", reason);
}

// Every timestamp present must verify; *when is the first one's time, *found whether any.
bool VerifyTimestamps(const Signature& signature, bool* found, time_t* when, std::string* reason)
{
    *found = false;
    STACK_OF(X509_ATTRIBUTE)* attributes = signature.signer->unauth_attr;
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i)
    {
        X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(attributes, i);
        const ASN1_OBJECT* object = X509_ATTRIBUTE_get0_object(attribute);
        const bool rfc3161 = IsOid(object, kRfc3161TimestampOid);
        if (!rfc3161 && OBJ_obj2nid(object) != NID_pkcs9_countersignature)
            continue;
        if (X509_ATTRIBUTE_count(attribute) < 1)
            return Fail(reason, "malformed timestamp");
        for (int j = 0; j < X509_ATTRIBUTE_count(attribute); ++j)
        {
            const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, j);
            if (value == nullptr || value->type != V_ASN1_SEQUENCE)
                return Fail(reason, "malformed timestamp");
            time_t time = 0;
            if (!(rfc3161 ? VerifyRfc3161Timestamp(signature, value->value.sequence, &time, reason)
                          : VerifyCountersignature(signature, value->value.sequence, &time, reason)))
                return false;
            if (!*found)
                *when = time;
            *found = true;
        }
    }
    return true;
}

bool Verify(const char* path, std::string* reason, OwnedCerts* signerChain)
{
    InputFile file;
    PeLayout layout;
    if (!file.Open(path, reason) || !ReadPeLayout(file, &layout, reason))
        return false;

    // WIN_CERTIFICATE: dwLength, wRevision, wCertificateType, then the PKCS#7 bytes.
    unsigned char header[8];
    if (layout.certTableSize < sizeof header || !file.ReadAt(layout.certTableOffset, header, sizeof header))
        return Fail(reason, "truncated certificate table");
    const uint64_t entryLength = static_cast<uint64_t>(header[0]) | (static_cast<uint64_t>(header[1]) << 8) |
                                 (static_cast<uint64_t>(header[2]) << 16) |
                                 (static_cast<uint64_t>(header[3]) << 24);
    const unsigned revision = header[4] | (header[5] << 8);
    const unsigned type = header[6] | (header[7] << 8);
    if (revision != kWinCertRevision2 || type != kWinCertTypePkcsSignedData)
        return Fail(reason, "unsupported certificate entry");
    if (entryLength <= sizeof header || entryLength > layout.certTableSize)
        return Fail(reason, "malformed certificate entry length");
    if (layout.certTableSize - sizeof header > kMaxSignatureSize)
        return Fail(reason, "signature too large");
    Bytes table(static_cast<size_t>(layout.certTableSize - sizeof header));
    if (!file.ReadAt(layout.certTableOffset + sizeof header, table.data(), table.size()))
        return Fail(reason, "cannot read the certificate table");

    const unsigned char* pos = table.data();
    Owned<PKCS7> p7(d2i_PKCS7(nullptr, &pos, static_cast<long>(entryLength - sizeof header)));
    if (!p7)
        return Fail(reason, "malformed PKCS#7 signature");
    // Only zero padding up to the next 8-byte boundary may follow the signature.
    const size_t used = static_cast<size_t>(pos - table.data());
    const uint64_t padded = (sizeof header + used + 7) / 8 * 8;
    if (layout.certTableSize > padded)
        return Fail(reason, "unsigned data inside the certificate table");
    for (size_t i = used; i < table.size(); ++i)
        if (table[i] != 0)
            return Fail(reason, "unsigned data inside the certificate table");

    if (!PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr || p7->d.sign->contents == nullptr)
        return Fail(reason, "not a PKCS#7 SignedData signature");
    PKCS7* contents = p7->d.sign->contents;
    const ASN1_TYPE* content = contents->d.other;
    if (!IsOid(contents->type, kSpcIndirectDataOid) || content == nullptr ||
        (content->type != V_ASN1_SEQUENCE && content->type != V_ASN1_OCTET_STRING))
        return Fail(reason, "not an Authenticode signature");
    if (sk_PKCS7_SIGNER_INFO_num(p7->d.sign->signer_info) != 1)
        return Fail(reason, "the signature must have exactly one signer");
    Signature signature;
    signature.signer = sk_PKCS7_SIGNER_INFO_value(p7->d.sign->signer_info, 0);
    signature.certs = p7->d.sign->cert;
    SignerView signer;
    if (signature.signer == nullptr || signature.signer->enc_digest == nullptr ||
        !ViewPkcs7Signer(signature.signer, signature.certs, &signer))
        return Fail(reason, "malformed signer");

    // Authenticode's own form carries the SEQUENCE, and messageDigest covers its value; CMS
    // writers wrap the SEQUENCE's DER in an OCTET STRING, and messageDigest covers all of it.
    const bool wrapped = content->type == V_ASN1_OCTET_STRING;
    const ASN1_STRING* indirect = wrapped ? content->value.octet_string : content->value.sequence;
    IndirectData data;
    if (!ParseIndirectData(indirect->data, static_cast<size_t>(indirect->length), &data, reason))
        return false;
    ContentTypeRule indirectType;
    indirectType.dotted = kSpcIndirectDataOid;
    if (!VerifySignerInfo(signer, wrapped ? indirect->data : data.value,
                          wrapped ? static_cast<size_t>(indirect->length) : data.valueLength, indirectType, reason))
        return false;

    Bytes imageDigest;
    if (!DigestPeImage(file, layout, data.imageDigestMd, &imageDigest, reason))
        return false;
    if (imageDigest != data.imageDigest)
        return Fail(reason, "the file was changed after signing (image digest mismatch)");

    Owned<X509_STORE> store(X509_STORE_new());
    if (!store || X509_STORE_set_default_paths(store.get()) != 1)
        return Fail(reason, "cannot load the trust store");
    X509_STORE_set_check_issued(store.get(), IssuedAndSignedBy);
    X509_STORE_set_verify_cb(store.get(), AcceptOldTrustedRoots);
    signature.store = store.get();
    bool timestamped = false;
    time_t stampTime = 0;
    if (!VerifyTimestamps(signature, &timestamped, &stampTime, reason))
        return false;
    // A lifetime-signing certificate is good only while it is valid, timestamp or not.
    const bool atStampTime = timestamped && !HasLifetimeSigning(signer.cert);
    return VerifyChain(store.get(), signer.cert, signature.certs, atStampTime ? &stampTime : nullptr,
                       Usage::CodeSigning, "signer", reason, signerChain);
}

} // namespace

bool VerifyAuthenticodeFile(const char* path, std::string* reason, std::vector<std::string>* signerChain)
{
    std::string why;
    OwnedCerts chain;
    bool accepted = Verify(path, &why, &chain);
    std::vector<std::string> encoded;
    for (int i = 0; accepted && signerChain && i < sk_X509_num(chain.get()); ++i)
    {
        unsigned char* der = nullptr;
        const int length = i2d_X509(sk_X509_value(chain.get(), i), &der);
        Owned<unsigned char> owner(der);
        if (length <= 0)
        {
            accepted = false;
            why = "cannot encode the signer's chain";
        }
        else
        {
            encoded.emplace_back(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
        }
    }
    if (accepted && signerChain)
        signerChain->swap(encoded);
    // Leave nothing behind for the next OpenSSL user in this thread (libcurl's TLS).
    ERR_clear_error();
    if (!accepted && reason)
        *reason = why.empty() ? "rejected" : why;
    return accepted;
}
