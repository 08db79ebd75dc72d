/*
 * Takes the PKCS#7 signature out of the certificate table and proves that a certificate's key
 * signed the content naming the image digest. ReadSignatureEntry produces the PKCS7;
 * VerifySignedContent extracts the image digest, builds a SignerView and passes it to
 * VerifySignerInfo, which ties the content to the signed attributes and those to a key.
 * ViewPkcs7Signer and ViewCmsSigner reduce two formats to that one view, so a single check serves
 * both. Views borrow from the parsed signature and must not outlive it. The image digest is not
 * compared with the file here, nor is the certificate's chain checked.
 */
#include "signed_data.h"

#include "der_reader.h"

#include <openssl/objects.h>
#include <openssl/rsa.h>

#include <cstring>

namespace
{

// Real signatures, nested ones and timestamps included, take a few tens of KiB; the cap
// keeps a hostile table from costing memory.
constexpr uint64_t kMaxSignatureSize = 2u << 20;

constexpr uint16_t kWinCertRevision2 = 0x0200;
constexpr uint16_t kWinCertTypePkcsSignedData = 0x0002;

constexpr const char* kSpcIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";
// Encoded value of 1.3.6.1.4.1.311.2.1.15, SPC_PE_IMAGE_DATAOBJ.
constexpr uint8_t kSpcPeImageDataOid[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x0f};

// SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue,
//                                       messageDigest DigestInfo }
// *value and *valueLength receive the SEQUENCE's value.
bool ParseIndirectData(const unsigned char* der, size_t length, SignedImage* out, const unsigned char** value,
                       size_t* valueLength, std::string* reason)
{
    const uint8_t* pos = der;
    const uint8_t* limit = der + length;
    DerItem outer, data, type, digestInfo, algorithm, algorithmOid, digest;
    // Each SEQUENCE on the way down is checked to its last byte, apart from data: leftover bytes
    // in the outer element, the DigestInfo or its algorithm make the content malformed.
    if (!ReadDerTagged(&pos, limit, 0x30, &outer) || pos != limit)
        return Fail(reason, "malformed SpcIndirectDataContent");
    pos = outer.content;
    if (!ReadDerTagged(&pos, outer.end, 0x30, &data) || !ReadDerTagged(&pos, outer.end, 0x30, &digestInfo) ||
        pos != outer.end)
        return Fail(reason, "malformed SpcIndirectDataContent");

    const uint8_t* inner = data.content;
    // The length test comes first, so memcmp stays inside the element. What follows the OID in
    // data is not read.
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
    // The parameters may be missing or an empty NULL (tag 0x05, length 0), as both spellings occur
    // for digest algorithms; anything else is refused.
    if (algorithmPos != algorithm.end)
    {
        DerItem parameters;
        if (!ReadDerTagged(&algorithmPos, algorithm.end, 0x05, &parameters) || parameters.length != 0 ||
            algorithmPos != algorithm.end)
            return Fail(reason, "malformed image digest algorithm");
    }
    // d2i_ASN1_OBJECT expects the whole element with its tag and length, hence start and not
    // content.
    const unsigned char* oidPos = algorithmOid.start;
    Owned<ASN1_OBJECT> oid(d2i_ASN1_OBJECT(nullptr, &oidPos, algorithmOid.end - algorithmOid.start));
    if (!oid)
        return Fail(reason, "malformed image digest algorithm");
    out->imageDigestMd = AllowedDigest(OBJ_obj2nid(oid.get()));
    if (out->imageDigestMd == nullptr)
        return Fail(reason, "image digest algorithm not allowed");
    // A SHA-256 identifier with a 20-byte digest stops here, so on success imageDigest has the
    // size that imageDigestMd produces.
    if (digest.length != static_cast<size_t>(EVP_MD_get_size(out->imageDigestMd)))
        return Fail(reason, "image digest of the wrong length");
    // On success *value points into der, so it is usable only as long as the caller's buffer
    // lives.
    out->imageDigest.assign(digest.content, digest.end);
    *value = outer.content;
    *valueLength = outer.length;
    return true;
}

// PKCS#1 v1.5 with the digest as it is, no DigestInfo around it: what legacy timestamping
// services signed. The payload must be exactly the digest, at its algorithm's length.
bool SignsBareDigest(EVP_PKEY* key, const ASN1_OCTET_STRING* signature, const Bytes& digest)
{
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t length = 0;
    // No digest is set on the context, so recovery removes the PKCS#1 padding and returns the
    // payload as it was signed, without looking for a DigestInfo.
    if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_verify_recover(ctx.get(), nullptr, &length, signature->data,
                                static_cast<size_t>(signature->length)) != 1)
        return false;
    // The first recovery only reports the room needed, 256 bytes for a 2048-bit key; the second
    // sets length to the payload's real size, such as 20 for SHA-1. Without the resize, trailing
    // zeros would make the comparison fail.
    Bytes payload(length);
    if (EVP_PKEY_verify_recover(ctx.get(), payload.data(), &length, signature->data,
                                static_cast<size_t>(signature->length)) != 1)
        return false;
    payload.resize(length);
    return payload == digest;
}

// The certificate's key made the signature, with a digest and key type that agree.
bool CheckSignatureValue(const SignerView& signer, X509* cert, const EVP_MD* md, const unsigned char* signed_,
                         size_t signedLength, SignedDigest form)
{
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (key == nullptr || signer.signatureAlgorithm == nullptr || signer.signatureValue == nullptr)
        return false;
    const int keyType = EVP_PKEY_get_base_id(key);
    if (keyType != EVP_PKEY_RSA && keyType != EVP_PKEY_EC)
        return false;
    // Signers name either a combined algorithm or only the key's. sha256WithRSAEncryption splits
    // into SHA-256 and RSA, and both must agree with the signer's digest and the certificate's
    // key; plain rsaEncryption does not split and needs only to equal the key type.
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
    if (ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
        EVP_DigestVerify(ctx.get(), signer.signatureValue->data, signer.signatureValue->length, signed_,
                         signedLength) == 1)
        return true;
    // Reached when the ordinary check did not succeed. The bare form is tried only if the caller
    // allows it and the key is RSA, since it exists only as a PKCS#1 payload.
    Bytes digest;
    return form == SignedDigest::InDigestInfoOrBare && keyType == EVP_PKEY_RSA &&
           Digest(md, signed_, signedLength, &digest) && SignsBareDigest(key, signer.signatureValue, digest);
}

bool ContentTypeMatches(const ASN1_OBJECT* object, const ContentTypeRule& rule)
{
    // A rule with a dotted OID is matched by that text and its nid is ignored; this serves types
    // for which OpenSSL may have no NID.
    return rule.dotted ? IsOid(object, rule.dotted) : OBJ_obj2nid(object) == rule.nid;
}

} // namespace

bool ReadSignatureEntry(InputFile& file, const PeLayout& layout, Owned<PKCS7>* signature, std::string* reason)
{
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
    // The entry's length includes its 8-byte header, so a length of 8 would leave no PKCS#7 bytes
    // at all.
    if (entryLength <= sizeof header || entryLength > layout.certTableSize)
        return Fail(reason, "malformed certificate entry length");
    // Checked before the allocation, and on the whole table, because the padding is read too. It
    // also keeps the length passed to d2i_PKCS7 well within a long.
    if (layout.certTableSize - sizeof header > kMaxSignatureSize)
        return Fail(reason, "signature too large");
    Bytes table(static_cast<size_t>(layout.certTableSize - sizeof header));
    if (!file.ReadAt(layout.certTableOffset + sizeof header, table.data(), table.size()))
        return Fail(reason, "cannot read the certificate table");

    // d2i_PKCS7 moves pos past what it parsed, which gives the signature's true length whatever
    // the entry claims. The PKCS7 holds its own copies, so table may go when the function returns.
    const unsigned char* pos = table.data();
    signature->reset(d2i_PKCS7(nullptr, &pos, static_cast<long>(entryLength - sizeof header)));
    if (!*signature)
        return Fail(reason, "malformed PKCS#7 signature");
    // Only zero padding up to the next 8-byte boundary may follow the signature.
    const size_t used = static_cast<size_t>(pos - table.data());
    // With 1001 bytes used, (8 + 1001 + 7) / 8 * 8 = 1016, so up to 7 bytes of padding may follow.
    // A second entry would make the table larger than that and is refused.
    const uint64_t padded = (sizeof header + used + 7) / 8 * 8;
    if (layout.certTableSize > padded)
        return Fail(reason, "unsigned data inside the certificate table");
    for (size_t i = used; i < table.size(); ++i)
        if (table[i] != 0)
            return Fail(reason, "unsigned data inside the certificate table");
    return true;
}

bool ViewPkcs7Signer(PKCS7_SIGNER_INFO* signer, STACK_OF(X509)* certs, SignerView* view)
{
    if (signer == nullptr || signer->issuer_and_serial == nullptr)
        return false;
    view->digestAlgorithm = signer->digest_alg;
    view->signatureAlgorithm = signer->digest_enc_alg;
    view->signatureValue = signer->enc_digest;
    view->signedAttributes = signer->auth_attr;
    // Issuer and serial number only select candidates: several embedded certificates can carry the
    // same pair, so every match is kept and VerifySignerInfo lets the keys decide. A null stack
    // counts as -1 certificates and leaves the list as it was. Matches are appended, so the view
    // should start empty.
    for (int i = 0; i < sk_X509_num(certs); ++i)
    {
        X509* cert = sk_X509_value(certs, i);
        if (X509_NAME_cmp(X509_get_issuer_name(cert), signer->issuer_and_serial->issuer) == 0 &&
            ASN1_INTEGER_cmp(X509_get0_serialNumber(cert), signer->issuer_and_serial->serial) == 0)
            view->candidates.push_back(cert);
    }
    return true;
}

bool ViewCmsSigner(CMS_SignerInfo* signer, STACK_OF(X509)* certs, BorrowedAttributes* attributes,
                   SignerView* view)
{
    X509_ALGOR* digest = nullptr;
    X509_ALGOR* signature = nullptr;
    CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digest, &signature);
    // CMS hands out signed attributes one by one, while VerifySignerInfo needs a stack to search
    // and encode. The caller's attributes object owns this stack, but not its elements, and must
    // live as long as the view that points to it. A signer without signed attributes yields an
    // empty stack, which VerifySignerInfo refuses.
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

bool VerifySignerInfo(SignerView& signer, const unsigned char* content, size_t contentLength,
                      const ContentTypeRule& contentType, SignedDigest form, std::string* reason)
{
    const EVP_MD* md = AllowedDigest(signer.digestAlgorithm);
    if (md == nullptr)
        return Fail(reason, "signer digest algorithm not allowed");
    STACK_OF(X509_ATTRIBUTE)* attributes = signer.signedAttributes;
    // The count is -1 for a null stack and 0 for an empty one; both end here, because the checks
    // below reach the content only through its attributes.
    if (sk_X509_ATTRIBUTE_num(attributes) <= 0)
        return Fail(reason, "no signed attributes");

    ASN1_TYPE* value = nullptr;
    // A missing content type passes only when the rule does not require it; one that is present
    // must match in any case.
    const Lookup type = SingleAttribute(attributes, NID_pkcs9_contentType, &value);
    if (type == Lookup::Malformed || (type == Lookup::Absent && contentType.required) ||
        (type == Lookup::Found &&
         (value->type != V_ASN1_OBJECT || !ContentTypeMatches(value->value.object, contentType))))
        return Fail(reason, "wrong content type attribute");

    // The signature covers the attributes and not the content itself. The digest in this attribute
    // is the only link between the two; without this comparison, a genuine signature could stand
    // beside different content.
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
    // Inside the signer info the attributes carry a context tag, but what was signed is their
    // encoding as a SET OF. PKCS7_ATTR_VERIFY writes that tag and keeps the elements in the order
    // received; sorting them could change the bytes and break a good signature.
    const int encodedLength = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(attributes), &encoded,
                                            ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    Owned<unsigned char> encodedOwner(encoded);
    // Stops at the first candidate whose key fits. The view must arrive with cert null, as the
    // loop runs only until one is set. A failed encoding skips the loop and ends as a bad
    // signature.
    for (size_t i = 0; encodedLength > 0 && i < signer.candidates.size() && signer.cert == nullptr; ++i)
        if (CheckSignatureValue(signer, signer.candidates[i], md, encoded, static_cast<size_t>(encodedLength), form))
            signer.cert = signer.candidates[i];
    if (signer.cert == nullptr)
        return Fail(reason, "bad signature");
    return true;
}

bool VerifySignedContent(PKCS7* p7, SignedImage* image, std::string* reason)
{
    if (!PKCS7_type_is_signed(p7) || p7->d.sign == nullptr || p7->d.sign->contents == nullptr)
        return Fail(reason, "not a PKCS#7 SignedData signature");
    PKCS7* contents = p7->d.sign->contents;
    const ASN1_TYPE* content = contents->d.other;
    if (!IsOid(contents->type, kSpcIndirectDataOid) || content == nullptr ||
        (content->type != V_ASN1_SEQUENCE && content->type != V_ASN1_OCTET_STRING))
        return Fail(reason, "not an Authenticode signature");
    if (sk_PKCS7_SIGNER_INFO_num(p7->d.sign->signer_info) != 1)
        return Fail(reason, "the signature must have exactly one signer");
    image->signer = sk_PKCS7_SIGNER_INFO_value(p7->d.sign->signer_info, 0);
    image->certs = p7->d.sign->cert;
    if (image->signer == nullptr || image->signer->enc_digest == nullptr ||
        !ViewPkcs7Signer(image->signer, image->certs, &image->view))
        return Fail(reason, "malformed signer");

    // Authenticode's own form carries the SEQUENCE, and messageDigest covers its value; CMS
    // writers wrap the SEQUENCE's DER in an OCTET STRING, and messageDigest covers all of it.
    const bool wrapped = content->type == V_ASN1_OCTET_STRING;
    // For a SEQUENCE, OpenSSL's ASN1_TYPE keeps the complete DER with tag and length, so
    // ParseIndirectData can read both forms alike. If the DER is 30 4c and 76 more bytes,
    // messageDigest covers those 76 in the first form and all 78 in the wrapped one.
    const ASN1_STRING* indirect = wrapped ? content->value.octet_string : content->value.sequence;
    const unsigned char* value = nullptr;
    size_t valueLength = 0;
    if (!ParseIndirectData(indirect->data, static_cast<size_t>(indirect->length), image, &value, &valueLength,
                           reason))
        return false;
    ContentTypeRule indirectType;
    // The contentType attribute, when present, has to name the same OID as the content checked
    // above.
    indirectType.dotted = kSpcIndirectDataOid;
    // InDigestInfo keeps the bare-digest fallback off for image signatures. By now image is
    // already filled in, so its fields count only when this answers true.
    return VerifySignerInfo(image->view, wrapped ? indirect->data : value,
                            wrapped ? static_cast<size_t>(indirect->length) : valueLength, indirectType,
                            SignedDigest::InDigestInfo, reason);
}
