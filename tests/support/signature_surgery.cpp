#include "signature_surgery.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

namespace
{

struct OpenSslFree
{
    void operator()(PKCS7* p) const { PKCS7_free(p); }
    void operator()(PKCS7_SIGNER_INFO* p) const { PKCS7_SIGNER_INFO_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509_ATTRIBUTE* p) const { X509_ATTRIBUTE_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(ASN1_STRING* p) const { ASN1_STRING_free(p); }
    void operator()(unsigned char* p) const { OPENSSL_free(p); }
    void operator()(FILE* p) const { std::fclose(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, OpenSslFree>;

Owned<PKCS7> Parse(const ByteVector& der)
{
    const unsigned char* pos = der.data();
    return Owned<PKCS7>(d2i_PKCS7(nullptr, &pos, static_cast<long>(der.size())));
}

PKCS7_SIGNER_INFO* FirstSigner(PKCS7* p7)
{
    return PKCS7_type_is_signed(p7) ? sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0) : nullptr;
}

bool Encode(PKCS7* p7, ByteVector* out)
{
    unsigned char* der = nullptr;
    const int length = i2d_PKCS7(p7, &der);
    Owned<unsigned char> owner(der);
    if (length <= 0)
        return false;
    out->assign(der, der + length);
    return true;
}

Owned<EVP_PKEY> LoadKey(const std::string& path)
{
    Owned<FILE> file(std::fopen(path.c_str(), "r"));
    return Owned<EVP_PKEY>(file ? PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr) : nullptr);
}

Owned<X509> LoadCert(const std::string& path)
{
    Owned<FILE> file(std::fopen(path.c_str(), "r"));
    return Owned<X509>(file ? PEM_read_X509(file.get(), nullptr, nullptr, nullptr) : nullptr);
}

} // namespace

bool ResignWithOtherKey(const ByteVector& der, const std::string& keyPath, ByteVector* out)
{
    Owned<PKCS7> p7 = Parse(der);
    PKCS7_SIGNER_INFO* signer = p7 ? FirstSigner(p7.get()) : nullptr;
    Owned<EVP_PKEY> key = LoadKey(keyPath);
    if (signer == nullptr || !key)
        return false;
    unsigned char* attributes = nullptr;
    const int length = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(signer->auth_attr), &attributes,
                                     ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    Owned<unsigned char> attributesOwner(attributes);
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    size_t size = 0;
    if (length <= 0 || !ctx ||
        EVP_DigestSignInit(ctx.get(), nullptr, EVP_get_digestbyobj(signer->digest_alg->algorithm), nullptr,
                           key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &size, attributes, static_cast<size_t>(length)) != 1)
        return false;
    ByteVector signature(size);
    if (EVP_DigestSign(ctx.get(), signature.data(), &size, attributes, static_cast<size_t>(length)) != 1 ||
        ASN1_STRING_set(signer->enc_digest, signature.data(), static_cast<int>(size)) != 1)
        return false;
    return Encode(p7.get(), out);
}

bool TransplantContent(const ByteVector& donor, const ByteVector& target, ByteVector* out)
{
    Owned<PKCS7> from = Parse(donor);
    Owned<PKCS7> to = Parse(target);
    if (!from || !to || !PKCS7_type_is_signed(from.get()) || !PKCS7_type_is_signed(to.get()))
        return false;
    PKCS7* content = PKCS7_dup(from->d.sign->contents);
    if (content == nullptr)
        return false;
    PKCS7_free(to->d.sign->contents);
    to->d.sign->contents = content;
    return Encode(to.get(), out);
}

bool AddUnsignedAttribute(const ByteVector& der, size_t size, ByteVector* out)
{
    Owned<PKCS7> p7 = Parse(der);
    PKCS7_SIGNER_INFO* signer = p7 ? FirstSigner(p7.get()) : nullptr;
    const ByteVector filler(size, 0x5a);
    // An OID under a private test arc: no verifier gives it a meaning.
    Owned<X509_ATTRIBUTE> attribute(X509_ATTRIBUTE_create_by_txt(nullptr, "1.3.6.1.4.1.55555.1", V_ASN1_OCTET_STRING,
                                                                 filler.data(), static_cast<int>(size)));
    return signer != nullptr && attribute && X509at_add1_attr(&signer->unauth_attr, attribute.get()) != nullptr &&
           Encode(p7.get(), out);
}

bool TransplantUnsignedAttributes(const ByteVector& donor, const ByteVector& target, ByteVector* out)
{
    Owned<PKCS7> from = Parse(donor);
    Owned<PKCS7> to = Parse(target);
    PKCS7_SIGNER_INFO* fromSigner = from ? FirstSigner(from.get()) : nullptr;
    PKCS7_SIGNER_INFO* toSigner = to ? FirstSigner(to.get()) : nullptr;
    if (fromSigner == nullptr || toSigner == nullptr || fromSigner->unauth_attr == nullptr)
        return false;
    sk_X509_ATTRIBUTE_pop_free(toSigner->unauth_attr, X509_ATTRIBUTE_free);
    toSigner->unauth_attr = sk_X509_ATTRIBUTE_deep_copy(fromSigner->unauth_attr, X509_ATTRIBUTE_dup,
                                                        X509_ATTRIBUTE_free);
    return toSigner->unauth_attr != nullptr && Encode(to.get(), out);
}

bool AddCountersignature(const ByteVector& der, const std::string& certPath, const std::string& keyPath,
                         time_t signingTime, ByteVector* out)
{
    Owned<PKCS7> p7 = Parse(der);
    PKCS7_SIGNER_INFO* signer = p7 ? FirstSigner(p7.get()) : nullptr;
    Owned<X509> cert = LoadCert(certPath);
    Owned<EVP_PKEY> key = LoadKey(keyPath);
    Owned<PKCS7_SIGNER_INFO> counter(PKCS7_SIGNER_INFO_new());
    if (signer == nullptr || !cert || !key || !counter ||
        PKCS7_SIGNER_INFO_set(counter.get(), cert.get(), key.get(), EVP_sha256()) != 1)
        return false;

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    Owned<ASN1_STRING> digestValue(ASN1_OCTET_STRING_new());
    Owned<ASN1_STRING> timeValue(ASN1_UTCTIME_set(nullptr, signingTime));
    if (EVP_Digest(signer->enc_digest->data, static_cast<size_t>(signer->enc_digest->length), digest,
                   &digestLength, EVP_sha256(), nullptr) != 1 ||
        !digestValue || !timeValue || ASN1_OCTET_STRING_set(digestValue.get(), digest, digestLength) != 1)
        return false;
    // Each attribute takes ownership of its value once added.
    if (PKCS7_add_signed_attribute(counter.get(), NID_pkcs9_contentType, V_ASN1_OBJECT,
                                   OBJ_nid2obj(NID_pkcs7_data)) != 1 ||
        PKCS7_add_signed_attribute(counter.get(), NID_pkcs9_signingTime, V_ASN1_UTCTIME, timeValue.get()) != 1)
        return false;
    timeValue.release();
    if (PKCS7_add_signed_attribute(counter.get(), NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING,
                                   digestValue.get()) != 1)
        return false;
    digestValue.release();
    if (PKCS7_SIGNER_INFO_sign(counter.get()) != 1)
        return false;

    unsigned char* encoded = nullptr;
    const int length = i2d_PKCS7_SIGNER_INFO(counter.get(), &encoded);
    Owned<unsigned char> encodedOwner(encoded);
    Owned<ASN1_STRING> sequence(ASN1_STRING_type_new(V_ASN1_SEQUENCE));
    if (length <= 0 || !sequence || ASN1_STRING_set(sequence.get(), encoded, length) != 1 ||
        PKCS7_add_attribute(signer, NID_pkcs9_countersignature, V_ASN1_SEQUENCE, sequence.get()) != 1)
        return false;
    sequence.release();
    return PKCS7_add_certificate(p7.get(), cert.get()) == 1 && Encode(p7.get(), out);
}
