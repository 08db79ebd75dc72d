/*
 * Decodes a DER signature into OpenSSL's PKCS7 tree, changes one piece of it in memory and encodes
 * the tree again into the caller's buffer. There is no state between calls: each call decodes its
 * own copy and reads the keys and certificates it needs from PEM files. Re-signing as CMS content
 * instead builds a new CMS structure around the old content. Timestamping runs in a fixed order:
 * the TSA responder makes a token, which may then be signed again and given an extra certificate
 * before it joins the signer's unsigned attributes. A timestamp or countersignature covers the
 * signature value, so re-sign before adding one, not after.
 */
#include "signature_surgery.h"

#include "der_reader.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <cstdio>
#include <initializer_list>
#include <memory>

namespace
{

// One overload per OpenSSL type lets Owned pick the matching free function from the pointer type
// alone. unique_ptr does not call its deleter on null, so the overload for FILE never passes null
// to fclose.
struct OpenSslFree
{
    void operator()(PKCS7* p) const { PKCS7_free(p); }
    void operator()(PKCS7_SIGNER_INFO* p) const { PKCS7_SIGNER_INFO_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(X509_ATTRIBUTE* p) const { X509_ATTRIBUTE_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(ASN1_STRING* p) const { ASN1_STRING_free(p); }
    // For the buffers that OpenSSL's i2d functions allocate when they are handed a null output
    // pointer.
    void operator()(unsigned char* p) const { OPENSSL_free(p); }
    void operator()(FILE* p) const { std::fclose(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
    void operator()(TS_REQ* p) const { TS_REQ_free(p); }
    void operator()(TS_MSG_IMPRINT* p) const { TS_MSG_IMPRINT_free(p); }
    void operator()(TS_RESP_CTX* p) const { TS_RESP_CTX_free(p); }
    void operator()(TS_RESP* p) const { TS_RESP_free(p); }
    void operator()(X509_ALGOR* p) const { X509_ALGOR_free(p); }
    void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
    // Frees the certificates as well as the stack, so a pointer taken from it with sk_X509_value
    // is only borrowed.
    void operator()(STACK_OF(X509)* p) const { sk_X509_pop_free(p, X509_free); }
};
// Call release() on an Owned pointer once an OpenSSL call has taken the object over, or it is
// freed twice. Functions with "add1" or "set1" in their names take their own copy or reference and
// need no release.
template <typename T>
using Owned = std::unique_ptr<T, OpenSslFree>;

// Frees a stack of attributes that belong to a signer, not the attributes.
struct FreeAttributeStackOnly
{
    void operator()(STACK_OF(X509_ATTRIBUTE)* p) const { sk_X509_ATTRIBUTE_free(p); }
};

// Gives null on malformed input. Bytes after the outer element are ignored, so the padding that
// ExtractSignature leaves on a signature does no harm and is gone after encoding.
Owned<PKCS7> Parse(const ByteVector& der)
{
    // d2i moves the pointer it is given past what it read, so it gets a local one.
    const unsigned char* pos = der.data();
    return Owned<PKCS7>(d2i_PKCS7(nullptr, &pos, static_cast<long>(der.size())));
}

// The result belongs to p7, and changes made through it appear when p7 is encoded. It is null when
// p7 is not SignedData or has no signers; p7 itself must not be null.
PKCS7_SIGNER_INFO* FirstSigner(PKCS7* p7)
{
    return PKCS7_type_is_signed(p7) ? sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0) : nullptr;
}

// Leaves out untouched when encoding fails.
bool Encode(PKCS7* p7, ByteVector* out)
{
    unsigned char* der = nullptr;
    const int length = i2d_PKCS7(p7, &der);
    // Takes the buffer before the length is checked, so no return path leaks it.
    Owned<unsigned char> owner(der);
    if (length <= 0)
        return false;
    out->assign(der, der + length);
    return true;
}

// Null when the file cannot be opened or read as a key. The key must not be encrypted: with no
// password callback given, OpenSSL would ask for a passphrase on the terminal.
Owned<EVP_PKEY> LoadKey(const std::string& path)
{
    Owned<FILE> file(std::fopen(path.c_str(), "r"));
    return Owned<EVP_PKEY>(file ? PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Reads the first certificate in the file and ignores later ones.
Owned<X509> LoadCert(const std::string& path)
{
    Owned<FILE> file(std::fopen(path.c_str(), "r"));
    return Owned<X509>(file ? PEM_read_X509(file.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Every certificate in the PEM file at path, in order.
Owned<STACK_OF(X509)> LoadCerts(const std::string& path)
{
    Owned<FILE> file(std::fopen(path.c_str(), "r"));
    Owned<STACK_OF(X509)> certs(sk_X509_new_null());
    while (file && certs)
    {
        X509* cert = PEM_read_X509(file.get(), nullptr, nullptr, nullptr);
        // The end of the file and a block that cannot be read look the same here: both end the
        // list, keeping what was read so far.
        if (cert == nullptr)
            break;
        // The stack owns the certificate only once the push succeeds, so a failed push frees it
        // here.
        if (!sk_X509_push(certs.get(), cert))
        {
            X509_free(cert);
            return nullptr;
        }
    }
    // An empty list counts as failure. sk_X509_num gives -1 for a null stack, so a failed
    // allocation ends here too.
    return sk_X509_num(certs.get()) > 0 ? std::move(certs) : nullptr;
}

// Writes tag, length and content as DER, for one-byte tags. Content of 127 bytes gets the length
// 7f, 128 bytes get 81 80, and 300 bytes (0x012c) get 82 01 2c.
ByteVector Element(uint8_t tag, const ByteVector& content)
{
    ByteVector der{tag};
    const size_t length = content.size();
    if (length < 0x80)
    {
        der.push_back(static_cast<unsigned char>(length));
    }
    else
    {
        ByteVector bytes;
        // Takes the low byte first and puts each next one in front, which gives big-endian order
        // without leading zeros, as DER demands.
        for (size_t rest = length; rest != 0; rest >>= 8)
            bytes.insert(bytes.begin(), static_cast<unsigned char>(rest));
        der.push_back(static_cast<unsigned char>(0x80 | bytes.size()));
        der.insert(der.end(), bytes.begin(), bytes.end());
    }
    der.insert(der.end(), content.begin(), content.end());
    return der;
}

// Same contract as the PKCS7 overload: out changes only on success.
bool Encode(CMS_ContentInfo* cms, ByteVector* out)
{
    unsigned char* der = nullptr;
    const int length = i2d_CMS_ContentInfo(cms, &der);
    Owned<unsigned char> owner(der);
    if (length <= 0)
        return false;
    out->assign(der, der + length);
    return true;
}

// Time callback for the TSA responder, which would otherwise stamp the current time. data points
// to the caller's time_t, which must outlive the response's creation.
int FixedTime(TS_RESP_CTX*, void* data, long* seconds, long* microseconds)
{
    *seconds = static_cast<long>(*static_cast<const time_t*>(data));
    *microseconds = 0;
    return 1;
}

// A token from OpenSSL's TSA responder for a request over the SHA-256 digest of value.
bool RespondToRequest(const ASN1_STRING* value, X509* tsa, EVP_PKEY* key, time_t genTime, ByteVector* token)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // The request is built only to be encoded into a memory BIO, because the responder reads its
    // request as DER. The setters for the algorithm and the imprint copy their arguments, so these
    // owners still free their own objects. Asking for the certificate makes the responder put the
    // TSA's certificate in the token.
    Owned<TS_REQ> request(TS_REQ_new());
    Owned<TS_MSG_IMPRINT> imprint(TS_MSG_IMPRINT_new());
    Owned<X509_ALGOR> algorithm(X509_ALGOR_new());
    Owned<BIO> requestDer(BIO_new(BIO_s_mem()));
    if (EVP_Digest(value->data, static_cast<size_t>(value->length), digest, &digestLength, EVP_sha256(),
                   nullptr) != 1 ||
        !request || !imprint || !algorithm || !requestDer ||
        X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr) != 1 ||
        TS_MSG_IMPRINT_set_algo(imprint.get(), algorithm.get()) != 1 ||
        TS_MSG_IMPRINT_set_msg(imprint.get(), digest, static_cast<int>(digestLength)) != 1 ||
        TS_REQ_set_version(request.get(), 1) != 1 || TS_REQ_set_msg_imprint(request.get(), imprint.get()) != 1 ||
        TS_REQ_set_cert_req(request.get(), 1) != 1 || i2d_TS_REQ_bio(requestDer.get(), request.get()) != 1)
        return false;

    // A policy under the private test arc; the verifier does not look at it.
    Owned<ASN1_OBJECT> policy(OBJ_txt2obj("1.3.6.1.4.1.55555.2", 1));
    // The request names no policy, so the responder needs a default one. It also turns down
    // digests not added to it, hence SHA-256 is registered. Setting the signer certificate fails
    // unless that certificate is meant for timestamping.
    Owned<TS_RESP_CTX> responder(TS_RESP_CTX_new());
    if (!policy || !responder || TS_RESP_CTX_set_signer_cert(responder.get(), tsa) != 1 ||
        TS_RESP_CTX_set_signer_key(responder.get(), key) != 1 ||
        TS_RESP_CTX_set_signer_digest(responder.get(), EVP_sha256()) != 1 ||
        TS_RESP_CTX_set_def_policy(responder.get(), policy.get()) != 1 ||
        TS_RESP_CTX_add_md(responder.get(), EVP_sha256()) != 1)
        return false;
    // Passing the address of a parameter is enough, since the response is created before this
    // function returns.
    TS_RESP_CTX_set_time_cb(responder.get(), FixedTime, &genTime);
    Owned<TS_RESP> response(TS_RESP_create_response(responder.get(), requestDer.get()));
    // A refused request still yields a response object, so the status has to be checked as well as
    // the pointer.
    if (!response || ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(response.get()))) !=
                         TS_STATUS_GRANTED)
        return false;
    // Belongs to response, so it is encoded here while response is alive, and not freed
    // separately.
    PKCS7* signedToken = TS_RESP_get_token(response.get());
    return signedToken != nullptr && Encode(signedToken, token);
}

ByteVector Concat(std::initializer_list<ByteVector> parts)
{
    ByteVector all;
    for (const ByteVector& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// ESSCertIDv2 with SHA-256 (the default, so no algorithm is written): the certificate's
// hash, then, when issuerSerialOf is given, IssuerSerial { GeneralNames { directoryName },
// serialNumber } of that certificate.
bool EssCertIdV2(X509* cert, X509* issuerSerialOf, ByteVector* out)
{
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int hashLength = 0;
    if (X509_digest(cert, EVP_sha256(), hash, &hashLength) != 1)
        return false;
    // An OCTET STRING: the 32-byte hash becomes 04 20 and the hash, 34 bytes. Without an issuer
    // and serial the finished entry is 36 bytes long.
    ByteVector fields = Element(0x04, ByteVector(hash, hash + hashLength));
    if (issuerSerialOf)
    {
        unsigned char* name = nullptr;
        unsigned char* serial = nullptr;
        const int nameLength = i2d_X509_NAME(X509_get_issuer_name(issuerSerialOf), &name);
        Owned<unsigned char> nameOwner(name);
        const int serialLength = i2d_ASN1_INTEGER(X509_get0_serialNumber(issuerSerialOf), &serial);
        Owned<unsigned char> serialOwner(serial);
        if (nameLength <= 0 || serialLength <= 0)
            return false;
        // A Name is a CHOICE, so the directoryName tag [4] (0xa4) wraps its whole encoding instead
        // of replacing its tag. The serial needs no Element call because i2d_ASN1_INTEGER already
        // wrote its tag and length.
        const ByteVector generalNames = Element(0x30, Element(0xa4, ByteVector(name, name + nameLength)));
        fields = Concat({fields, Element(0x30, Concat({generalNames, ByteVector(serial, serial + serialLength)}))});
    }
    *out = Element(0x30, fields);
    return true;
}

// SigningCertificateV2 ::= SEQUENCE { certs SEQUENCE OF ESSCertIDv2 }, its first entry
// naming the given certificate, the rest as the form asks.
bool SigningCertificateV2(const TokenForm& form, X509* named, ByteVector* out)
{
    // An empty path means the form does not ask for this item. A path that is set but cannot be
    // loaded makes the call fail, so a test never gets a token that silently lacks what it asked
    // for.
    Owned<X509> issuerSerialOf = form.essIssuerSerialOf.empty() ? nullptr : LoadCert(form.essIssuerSerialOf);
    Owned<X509> second = form.essSecondNames.empty() ? nullptr : LoadCert(form.essSecondNames);
    ByteVector first;
    // Stays empty when no second entry is wanted, and then adds nothing to the sequence.
    ByteVector next;
    if ((!form.essIssuerSerialOf.empty() && !issuerSerialOf) || (!form.essSecondNames.empty() && !second) ||
        !EssCertIdV2(named, issuerSerialOf.get(), &first) || (second && !EssCertIdV2(second.get(), nullptr, &next)))
        return false;
    *out = Element(0x30, Element(0x30, Concat({first, next})));
    return true;
}

// PKCS#1 v1.5 signature of payload as it is, without a digest algorithm.
bool SignPayload(EVP_PKEY* key, const ByteVector& payload, ASN1_STRING* signature)
{
    // No digest is set on this context, and that is what makes OpenSSL pad the payload directly
    // instead of wrapping it in a DigestInfo. The key must be RSA, and the payload at least 11
    // bytes shorter than the modulus: up to 245 bytes for a 2048-bit key.
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t size = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &size, payload.data(), payload.size()) != 1)
        return false;
    // The first EVP_PKEY_sign call, without an output buffer, only reported the size needed; the
    // next one signs and sets size to the length written.
    ByteVector value(size);
    return EVP_PKEY_sign(ctx.get(), value.data(), &size, payload.data(), payload.size()) == 1 &&
           ASN1_STRING_set(signature, value.data(), static_cast<int>(size)) == 1;
}

// Replaces the signer's signature value with one over the bare digest of its signed
// attributes (in their sorted DER, as they are written), changed as asked, with the key.
bool SignBareDigest(PKCS7_SIGNER_INFO* signer, EVP_PKEY* key, CounterPayload payload)
{
    // The signature covers the attributes as a SET OF with its universal tag 0x31, not the [0] tag
    // they carry inside the signer. PKCS7_ATTR_SIGN gives that form.
    unsigned char* attributes = nullptr;
    const int length = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(signer->auth_attr), &attributes,
                                     ASN1_ITEM_rptr(PKCS7_ATTR_SIGN));
    Owned<unsigned char> attributesOwner(attributes);
    // Follows the signer's own digest algorithm, so the bare payload is 20 bytes for SHA-1 and 32
    // for SHA-256.
    const EVP_MD* md = EVP_get_digestbyobj(signer->digest_alg->algorithm);
    if (length <= 0 || md == nullptr)
        return false;
    // A copy, so that the change below affects only what is hashed and the attributes in the
    // signer stay as they are.
    ByteVector signed_(attributes, attributes + length);
    // Flipping one bit gives a digest of the right length that does not match the attributes, so
    // only a comparison of the digest itself can tell the difference.
    if (payload == CounterPayload::BareDigestOfOtherBytes)
        signed_.back() ^= 0x01;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(signed_.data(), signed_.size(), digest, &digestLength, md, nullptr) != 1)
        return false;
    ByteVector value(digest, digest + digestLength);
    // Makes a SHA-1 payload 21 bytes long, its first 20 still the correct digest.
    if (payload == CounterPayload::BareDigestPlusByte)
        value.push_back(0x00);
    // Overwrites the signature value in place; the signer's algorithm fields do not change.
    return SignPayload(key, value, signer->enc_digest);
}

// Replaces a CMS signer's signature value with one over the bare SHA-256 digest of its
// signed attributes, with the key.
bool SignCmsBareDigest(CMS_SignerInfo* signer, EVP_PKEY* key)
{
    // Needs a signer that CMS_final has finished: that step adds the message digest to the signed
    // attributes, and a signature made before it would not cover them as written. The stack
    // borrows the signer's attributes, hence the deleter that leaves them alone.
    std::unique_ptr<STACK_OF(X509_ATTRIBUTE), FreeAttributeStackOnly> attributes(sk_X509_ATTRIBUTE_new_null());
    for (int i = 0; attributes && i < CMS_signed_get_attr_count(signer); ++i)
        if (!sk_X509_ATTRIBUTE_push(attributes.get(), CMS_signed_get_attr(signer, i)))
            return false;
    // A failed stack allocation skips the loop above and leaves length at 0, which makes the
    // function return false.
    unsigned char* encoded = nullptr;
    const int length = attributes ? ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(attributes.get()), &encoded,
                                                  ASN1_ITEM_rptr(PKCS7_ATTR_SIGN))
                                  : 0;
    Owned<unsigned char> encodedOwner(encoded);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // CMS_SignerInfo_get0_signature returns the signer's own string, so writing to it replaces the
    // signature CMS_final made.
    return length > 0 &&
           EVP_Digest(encoded, static_cast<size_t>(length), digest, &digestLength, EVP_sha256(), nullptr) == 1 &&
           SignPayload(key, ByteVector(digest, digest + digestLength), CMS_SignerInfo_get0_signature(signer));
}

// Signs the TSTInfo of token again with OpenSSL's CMS signer, as the form asks.
bool ResignToken(const ByteVector& token, const TokenForm& form, ByteVector* out)
{
    Owned<PKCS7> p7 = Parse(token);
    Owned<X509> cert = LoadCert(form.cmsSignerCert);
    Owned<EVP_PKEY> key = LoadKey(form.cmsSignerKey);
    // By default the attribute names the certificate that really signs; essNames makes the two
    // differ.
    Owned<X509> named = LoadCert(form.essNames.empty() ? form.cmsSignerCert : form.essNames);
    // PKCS7 has no member for the TSTInfo content type, so the content sits in the generic
    // d.other, and its kind must be checked before the union is read.
    if (!p7 || !PKCS7_type_is_signed(p7.get()) || p7->d.sign->contents == nullptr ||
        p7->d.sign->contents->d.other == nullptr || p7->d.sign->contents->d.other->type != V_ASN1_OCTET_STRING ||
        !cert || !key || !named)
        return false;
    // Points into p7, which must therefore live until CMS_final has read the content.
    const ASN1_OCTET_STRING* tstInfo = p7->d.sign->contents->d.other->value.octet_string;

    // CMS_PARTIAL keeps the structure open so that content type, signer and attribute can be added
    // before CMS_final. CMS_BINARY stops line-ending conversion, which would change the DER, and
    // CMS_NOSMIMECAP leaves out the S/MIME capabilities attribute.
    const unsigned flags = CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP;
    Owned<CMS_ContentInfo> cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
    CMS_SignerInfo* signer = nullptr;
    if (!cms || CMS_set1_eContentType(cms.get(), OBJ_nid2obj(NID_id_smime_ct_TSTInfo)) != 1 ||
        (signer = CMS_add1_signer(cms.get(), cert.get(), key.get(), EVP_sha256(),
                                  flags | (form.byKeyIdentifier ? CMS_USE_KEYID : 0))) == nullptr)
        return false;
    ByteVector ess;
    // The BIO reads the bytes in place and makes no copy.
    Owned<BIO> content(BIO_new_mem_buf(tstInfo->data, tstInfo->length));
    // The order of this chain matters. The ESS attribute has to be added before CMS_final signs
    // the attributes, and the bare digest signature has to come after it, or CMS_final would
    // overwrite it.
    return SigningCertificateV2(form, named.get(), &ess) && content &&
           CMS_signed_add1_attr_by_NID(signer, NID_id_smime_aa_signingCertificateV2, V_ASN1_SEQUENCE, ess.data(),
                                       static_cast<int>(ess.size())) == 1 &&
           CMS_final(cms.get(), content.get(), nullptr, CMS_BINARY) == 1 &&
           (!form.bareDigest || SignCmsBareDigest(signer, key.get())) && Encode(cms.get(), out);
}

// Appends the outline of a v1 attribute certificate ([1]: info, algorithm, signature value)
// to the certificates of a SignedData token; nobody needs to read more of it.
bool AddAttributeCertificate(const ByteVector& token, ByteVector* out)
{
    const ByteVector sha256WithRsa{0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b};
    // The info is an empty SEQUENCE, 30 00. With the 15-byte algorithm and the 3-byte signature
    // value the outline comes to 20 bytes, and tag [1] then makes it a 22-byte element.
    ByteVector outline = Element(0x30, {});
    for (const ByteVector& part : {Element(0x30, sha256WithRsa), Element(0x03, {0x00})})
        outline.insert(outline.end(), part.begin(), part.end());
    const ByteVector attributeCertificate = Element(0xa1, outline);

    // ContentInfo { type, [0] { SignedData { version, digests, content, [0] certificates, ... } } }
    const uint8_t* pos = token.data();
    const uint8_t* end = token.data() + token.size();
    DerItem info, type, wrapper, signedData;
    // Each wrapper must fill its parent exactly. The wrappers are written anew below, so stray
    // bytes beside them would otherwise be lost unnoticed.
    if (!ReadDerTagged(&pos, end, 0x30, &info) || pos != end)
        return false;
    pos = info.content;
    if (!ReadDerTagged(&pos, info.end, 0x06, &type) || !ReadDerTagged(&pos, info.end, 0xa0, &wrapper) ||
        pos != info.end)
        return false;
    pos = wrapper.content;
    if (!ReadDerTagged(&pos, wrapper.end, 0x30, &signedData) || pos != wrapper.end)
        return false;
    ByteVector fields;
    bool added = false;
    // Copies the fields of SignedData unchanged, header included, except for the certificates.
    for (pos = signedData.content; pos != signedData.end;)
    {
        DerItem field;
        if (!ReadDerItem(&pos, signedData.end, &field))
            return false;
        ByteVector bytes(field.start, field.end);
        // The content's own [0] lies inside its SEQUENCE and is not met at this level, so the
        // first 0xa0 here is the certificates field.
        if (field.tag == 0xa0 && !added)
        {
            // The [0] tag stands in place of the SET tag, so its content is just the certificates
            // one after another and a further one can be appended.
            ByteVector certificates(field.content, field.end);
            certificates.insert(certificates.end(), attributeCertificate.begin(), attributeCertificate.end());
            bytes = Element(0xa0, certificates);
            added = true;
        }
        fields.insert(fields.end(), bytes.begin(), bytes.end());
    }
    // The longer field changes the length of each element around it, so these are built again from
    // the inside out. The signature does not cover the certificates, so it stays as valid as it
    // was.
    ByteVector content(type.start, type.end);
    const ByteVector body = Element(0xa0, Element(0x30, fields));
    content.insert(content.end(), body.begin(), body.end());
    *out = Element(0x30, content);
    // False when the token carries no certificates field, though out has been written by then.
    return added;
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
    // PKCS7_ATTR_VERIFY keeps the attributes in the order they were parsed in, where
    // PKCS7_ATTR_SIGN would sort them, so the new signature covers the bytes that Encode will
    // write.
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
    // The call above only asked for the size; this buffer takes the signature itself.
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
    // A deep copy, because from and to each free their own tree.
    PKCS7* content = PKCS7_dup(from->d.sign->contents);
    if (content == nullptr)
        return false;
    // Freed only once the copy exists, so a failure leaves to intact. The target's signed
    // attributes and signature value are kept, so its message digest still describes the old
    // content.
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
    // X509at_add1_attr stores a copy and creates the list when the signer has none. Unsigned
    // attributes lie outside what the signature covers, so the signature value still holds.
    return signer != nullptr && attribute && X509at_add1_attr(&signer->unauth_attr, attribute.get()) != nullptr &&
           Encode(p7.get(), out);
}

bool TransplantUnsignedAttributes(const ByteVector& donor, const ByteVector& target, ByteVector* out)
{
    Owned<PKCS7> from = Parse(donor);
    Owned<PKCS7> to = Parse(target);
    PKCS7_SIGNER_INFO* fromSigner = from ? FirstSigner(from.get()) : nullptr;
    PKCS7_SIGNER_INFO* toSigner = to ? FirstSigner(to.get()) : nullptr;
    // A donor without unsigned attributes is a failure, not a way to clear those of the target.
    if (fromSigner == nullptr || toSigner == nullptr || fromSigner->unauth_attr == nullptr)
        return false;
    // The target's own unsigned attributes are dropped, not merged. The pointer is assigned again
    // at once, so a failed copy leaves null there and not freed memory.
    sk_X509_ATTRIBUTE_pop_free(toSigner->unauth_attr, X509_ATTRIBUTE_free);
    toSigner->unauth_attr = sk_X509_ATTRIBUTE_deep_copy(fromSigner->unauth_attr, X509_ATTRIBUTE_dup,
                                                        X509_ATTRIBUTE_free);
    return toSigner->unauth_attr != nullptr && Encode(to.get(), out);
}

bool ResignOverBareDigest(const ByteVector& der, const std::string& keyPath, ByteVector* out)
{
    Owned<PKCS7> p7 = Parse(der);
    PKCS7_SIGNER_INFO* signer = p7 ? FirstSigner(p7.get()) : nullptr;
    Owned<EVP_PKEY> key = LoadKey(keyPath);
    return signer != nullptr && key && SignBareDigest(signer, key.get(), CounterPayload::BareDigest) &&
           Encode(p7.get(), out);
}

bool AddCountersignature(const ByteVector& der, const std::string& certPath, const std::string& keyPath,
                         time_t signingTime, ByteVector* out, CounterPayload payload)
{
    // The same digest serves as the countersigner's algorithm and for the message digest
    // attribute: SHA-256 in the standard form, SHA-1 in the bare ones.
    const EVP_MD* md = payload == CounterPayload::DigestInfo ? EVP_sha256() : EVP_sha1();
    Owned<PKCS7> p7 = Parse(der);
    PKCS7_SIGNER_INFO* signer = p7 ? FirstSigner(p7.get()) : nullptr;
    Owned<X509> cert = LoadCert(certPath);
    Owned<EVP_PKEY> key = LoadKey(keyPath);
    Owned<PKCS7_SIGNER_INFO> counter(PKCS7_SIGNER_INFO_new());
    if (signer == nullptr || !cert || !key || !counter ||
        PKCS7_SIGNER_INFO_set(counter.get(), cert.get(), key.get(), md) != 1)
        return false;

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    Owned<ASN1_STRING> digestValue(ASN1_OCTET_STRING_new());
    Owned<ASN1_STRING> timeValue(ASN1_UTCTIME_set(nullptr, signingTime));
    // A countersignature's message digest covers the signature value of the signer it vouches for,
    // not the file's content.
    if (EVP_Digest(signer->enc_digest->data, static_cast<size_t>(signer->enc_digest->length), digest,
                   &digestLength, md, nullptr) != 1 ||
        !digestValue || !timeValue || ASN1_OCTET_STRING_set(digestValue.get(), digest, digestLength) != 1)
        return false;
    // Each attribute takes ownership of its value once added.
    if (PKCS7_add_signed_attribute(counter.get(), NID_pkcs9_contentType, V_ASN1_OBJECT,
                                   OBJ_nid2obj(NID_pkcs7_data)) != 1 ||
        PKCS7_add_signed_attribute(counter.get(), NID_pkcs9_signingTime, V_ASN1_UTCTIME, timeValue.get()) != 1)
        return false;
    // Released only after the call succeeded; on failure the value still belongs to this function.
    timeValue.release();
    if (PKCS7_add_signed_attribute(counter.get(), NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING,
                                   digestValue.get()) != 1)
        return false;
    digestValue.release();
    // Signs the attributes, so all of them must be in place by now. The bare forms are signed the
    // standard way first and then have just their signature value replaced.
    if (PKCS7_SIGNER_INFO_sign(counter.get()) != 1 ||
        (payload != CounterPayload::DigestInfo && !SignBareDigest(counter.get(), key.get(), payload)))
        return false;

    unsigned char* encoded = nullptr;
    const int length = i2d_PKCS7_SIGNER_INFO(counter.get(), &encoded);
    Owned<unsigned char> encodedOwner(encoded);
    // An ASN1_STRING of type SEQUENCE holds the complete encoding, tag and length included, so the
    // encoded signer goes in as it is.
    Owned<ASN1_STRING> sequence(ASN1_STRING_type_new(V_ASN1_SEQUENCE));
    if (length <= 0 || !sequence || ASN1_STRING_set(sequence.get(), encoded, length) != 1 ||
        PKCS7_add_attribute(signer, NID_pkcs9_countersignature, V_ASN1_SEQUENCE, sequence.get()) != 1)
        return false;
    sequence.release();
    // The signature takes its own reference to the certificate, so cert is still freed here.
    return PKCS7_add_certificate(p7.get(), cert.get()) == 1 && Encode(p7.get(), out);
}

bool AddTimestamp(const ByteVector& der, const std::string& certPath, const std::string& keyPath, time_t genTime,
                  const TokenForm& form, ByteVector* out)
{
    Owned<PKCS7> p7 = Parse(der);
    PKCS7_SIGNER_INFO* signer = p7 ? FirstSigner(p7.get()) : nullptr;
    Owned<X509> tsa = LoadCert(certPath);
    Owned<EVP_PKEY> key = LoadKey(keyPath);
    ByteVector token;
    if (signer == nullptr || signer->enc_digest == nullptr || !tsa || !key ||
        !RespondToRequest(signer->enc_digest, tsa.get(), key.get(), genTime, &token))
        return false;
    // Signing again builds a new token from the TSTInfo alone, which would drop an added attribute
    // certificate, so it comes first. Both steps read from a copy because they write their result
    // to token.
    if (!form.cmsSignerCert.empty() && !ResignToken(ByteVector(token), form, &token))
        return false;
    if (form.attributeCertificate && !AddAttributeCertificate(ByteVector(token), &token))
        return false;
    // Authenticode's attribute for RFC 3161 tokens, SPC_RFC3161_OBJID.
    Owned<X509_ATTRIBUTE> attribute(X509_ATTRIBUTE_create_by_txt(nullptr, "1.3.6.1.4.1.311.3.3.1", V_ASN1_SEQUENCE,
                                                                 token.data(), static_cast<int>(token.size())));
    // The attribute is copied into the signer. Its value is the whole token, whose outer element
    // is a SEQUENCE.
    return attribute && X509at_add1_attr(&signer->unauth_attr, attribute.get()) != nullptr &&
           Encode(p7.get(), out);
}

bool ResignAsCmsContent(const ByteVector& der, const std::string& chainPath, const std::string& keyPath,
                        ByteVector* out)
{
    Owned<PKCS7> p7 = Parse(der);
    PKCS7_SIGNER_INFO* signer = p7 ? FirstSigner(p7.get()) : nullptr;
    Owned<STACK_OF(X509)> chain = LoadCerts(chainPath);
    Owned<EVP_PKEY> key = LoadKey(keyPath);
    if (signer == nullptr || p7->d.sign->contents == nullptr || p7->d.sign->contents->d.other == nullptr ||
        p7->d.sign->contents->d.other->type != V_ASN1_SEQUENCE || !chain || !key)
        return false;
    // These bytes include the SEQUENCE's own tag and length, so the OCTET STRING ends up holding
    // the complete DER. They belong to p7, which must outlive CMS_final.
    const ASN1_STRING* indirect = p7->d.sign->contents->d.other->value.sequence;
    const EVP_MD* md = EVP_get_digestbyobj(signer->digest_alg->algorithm);

    const unsigned flags = CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP;
    // A new structure: the old signer's attributes, timestamps and certificates do not carry over,
    // only the content, its type and the digest algorithm.
    Owned<CMS_ContentInfo> cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
    if (!cms || md == nullptr || CMS_set1_eContentType(cms.get(), p7->d.sign->contents->type) != 1 ||
        CMS_add1_signer(cms.get(), sk_X509_value(chain.get(), 0), key.get(), md, flags) == nullptr)
        return false;
    // Starts at 1 because CMS_add1_signer has already added the signer's certificate, entry 0.
    for (int i = 1; i < sk_X509_num(chain.get()); ++i)
        if (CMS_add1_cert(cms.get(), sk_X509_value(chain.get(), i)) != 1)
            return false;
    Owned<BIO> content(BIO_new_mem_buf(indirect->data, indirect->length));
    return content && CMS_final(cms.get(), content.get(), nullptr, CMS_BINARY) == 1 && Encode(cms.get(), out);
}

bool AddCertificateFirst(const ByteVector& der, const std::string& certPath, ByteVector* out)
{
    Owned<PKCS7> p7 = Parse(der);
    Owned<X509> cert = LoadCert(certPath);
    if (!p7 || !PKCS7_type_is_signed(p7.get()) || p7->d.sign->cert == nullptr || !cert ||
        !sk_X509_insert(p7->d.sign->cert, cert.get(), 0))
        return false;
    // The stack owns the certificate now. The plain pointer stays valid for the comparison below
    // because p7 lives until the function returns.
    X509* added = cert.release();
    if (!Encode(p7.get(), out))
        return false;
    // The certificates are a SET OF, which DER sorts by encoded bytes, so the position is checked
    // in the written result and not in p7. When this check fails, out already holds the encoding.
    Owned<PKCS7> check = Parse(*out);
    return check && PKCS7_type_is_signed(check.get()) &&
           X509_cmp(sk_X509_value(check->d.sign->cert, 0), added) == 0;
}
