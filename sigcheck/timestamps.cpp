#include "timestamps.h"

#include "chain_policy.h"
#include "der_reader.h"
#include "signed_data.h"

#include <openssl/objects.h>

#include <cstring>

namespace
{

constexpr const char* kRfc3161TimestampOid = "1.3.6.1.4.1.311.3.3.1";

// The certificates of both stacks, borrowed.
BorrowedCerts JoinCerts(STACK_OF(X509)* first, STACK_OF(X509)* second)
{
    BorrowedCerts joined(sk_X509_new_null());
    for (STACK_OF(X509)* part : {first, second})
        for (int i = 0; joined && i < sk_X509_num(part); ++i)
            if (!sk_X509_push(joined.get(), sk_X509_value(part, i)))
                joined.reset();
    return joined;
}

// IssuerSerial ::= SEQUENCE { issuer GeneralNames, serialNumber INTEGER }, naming the
// certificate by a single directoryName, its issuer, and its serial number.
bool IssuerSerialNames(const DerItem& issuerSerial, X509* cert)
{
    const uint8_t* pos = issuerSerial.content;
    DerItem names, serial;
    if (!ReadDerTagged(&pos, issuerSerial.end, 0x30, &names) ||
        !ReadDerTagged(&pos, issuerSerial.end, 0x02, &serial) || pos != issuerSerial.end)
        return false;
    const unsigned char* p = names.start;
    Owned<GENERAL_NAMES> issuer(d2i_GENERAL_NAMES(nullptr, &p, names.end - names.start));
    p = serial.start;
    Owned<ASN1_INTEGER> number(d2i_ASN1_INTEGER(nullptr, &p, serial.end - serial.start));
    if (!issuer || !number || sk_GENERAL_NAME_num(issuer.get()) != 1)
        return false;
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(issuer.get(), 0);
    return name->type == GEN_DIRNAME && X509_NAME_cmp(name->d.directoryName, X509_get_issuer_name(cert)) == 0 &&
           ASN1_INTEGER_cmp(number.get(), X509_get0_serialNumber(cert)) == 0;
}

// ESSCertID   ::= SEQUENCE { certHash OCTET STRING (SHA-1), issuerSerial OPTIONAL }
// ESSCertIDv2 ::= SEQUENCE { hashAlgorithm DEFAULT SHA-256, certHash, issuerSerial OPTIONAL }
bool CertIdNames(const DerItem& certId, bool v2, X509* cert)
{
    const uint8_t* pos = certId.content;
    const EVP_MD* md = v2 ? EVP_sha256() : EVP_sha1();
    DerItem algorithm;
    if (v2 && ReadDerTagged(&pos, certId.end, 0x30, &algorithm))
    {
        const unsigned char* p = algorithm.start;
        Owned<X509_ALGOR> decoded(d2i_X509_ALGOR(nullptr, &p, algorithm.end - algorithm.start));
        // Any digest OpenSSL knows: the hash only picks out a certificate whose key has
        // already verified the token.
        md = decoded ? EVP_get_digestbyobj(decoded->algorithm) : nullptr;
    }
    DerItem hash;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (md == nullptr || !ReadDerTagged(&pos, certId.end, 0x04, &hash) ||
        X509_digest(cert, md, digest, &length) != 1 || hash.length != length ||
        std::memcmp(hash.content, digest, length) != 0)
        return false;
    DerItem issuerSerial;
    return pos == certId.end ||
           (ReadDerTagged(&pos, certId.end, 0x30, &issuerSerial) && pos == certId.end &&
            IssuerSerialNames(issuerSerial, cert));
}

// A SigningCertificate (v1) or SigningCertificateV2 attribute, when present, must be well
// formed and its first entry must name the token's signer. RFC 5035 asks no more: later
// entries serve policies and may name certificates that the token does not carry.
bool SigningCertificateNames(STACK_OF(X509_ATTRIBUTE)* attributes, bool v2, X509* signer)
{
    ASN1_TYPE* value = nullptr;
    const Lookup found = SingleAttribute(
        attributes, v2 ? NID_id_smime_aa_signingCertificateV2 : NID_id_smime_aa_signingCertificate, &value);
    if (found != Lookup::Found)
        return found == Lookup::Absent;
    if (value->type != V_ASN1_SEQUENCE)
        return false;
    const ASN1_STRING* der = value->value.sequence;
    const unsigned char* p = der->data;
    const unsigned char* end = der->data + der->length;
    bool wellFormed = false;
    if (v2)
        wellFormed = Owned<ESS_SIGNING_CERT_V2>(d2i_ESS_SIGNING_CERT_V2(nullptr, &p, der->length)) && p == end;
    else
        wellFormed = Owned<ESS_SIGNING_CERT>(d2i_ESS_SIGNING_CERT(nullptr, &p, der->length)) && p == end;
    // OpenSSL keeps the entries to itself, so the first one is read from the encoding:
    // SEQUENCE { certs SEQUENCE OF ESSCertID(v2), policies OPTIONAL }.
    const uint8_t* pos = der->data;
    DerItem outer, certs, first;
    if (!wellFormed || !ReadDerTagged(&pos, end, 0x30, &outer))
        return false;
    pos = outer.content;
    if (!ReadDerTagged(&pos, outer.end, 0x30, &certs))
        return false;
    pos = certs.content;
    return ReadDerTagged(&pos, certs.end, 0x30, &first) && CertIdNames(first, v2, signer);
}

// An RFC 3161 token whose imprint is the digest of the signature value. It is read as CMS:
// timestamping services also name their signer by key identifier and send attribute
// certificates along, which PKCS#7 cannot read.
bool VerifyRfc3161Timestamp(const StampedSignature& signature, const ASN1_STRING* value, time_t* when,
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
    BorrowedCerts certs = JoinCerts(tokenCerts.get(), signature.certs);
    SignerView tsa;
    BorrowedAttributes attributes;
    if (!certs || !ViewCmsSigner(sk_CMS_SignerInfo_value(signers, 0), certs.get(), &attributes, &tsa))
        return Fail(reason, "cannot check the timestamp");
    ContentTypeRule tstInfo;
    tstInfo.nid = NID_id_smime_ct_TSTInfo;
    if (!VerifySignerInfo(tsa, tst->data, static_cast<size_t>(tst->length), tstInfo, SignedDigest::InDigestInfo,
                          reason))
        return Fail(reason, "timestamp: " + *reason);
    if (!ToUnixTime(TS_TST_INFO_get_time(info.get()), when))
        return Fail(reason, "malformed timestamp time");
    if (!VerifyChain(signature.store, tsa.cert, certs.get(), when, Usage::TimeStamping, "timestamp", reason))
        return false;
    if (!SigningCertificateNames(tsa.signedAttributes, false, tsa.cert) ||
        !SigningCertificateNames(tsa.signedAttributes, true, tsa.cert))
        return Fail(reason, "timestamp: the signing-certificate attribute names another certificate");
    return true;
}

// A PKCS#9 countersignature of the signature value, with its signing time. Legacy services
// signed the bare digest of its attributes; Windows accepts that form here, and only here.
bool VerifyCountersignature(const StampedSignature& signature, const ASN1_STRING* value, time_t* when,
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
                          static_cast<size_t>(signature.signer->enc_digest->length), data,
                          SignedDigest::InDigestInfoOrBare, reason))
        return Fail(reason, "countersignature: " + *reason);
    ASN1_TYPE* signingTime = nullptr;
    if (SingleAttribute(counter->auth_attr, NID_pkcs9_signingTime, &signingTime) != Lookup::Found ||
        (signingTime->type != V_ASN1_UTCTIME && signingTime->type != V_ASN1_GENERALIZEDTIME) ||
        !ToUnixTime(signingTime->value.utctime, when))
        return Fail(reason, "countersignature without a valid signing time");
    return VerifyChain(signature.store, tsa.cert, signature.certs, when, Usage::TimeStamping, "timestamp", reason);
}

} // namespace

bool VerifyTimestamps(const StampedSignature& signature, bool* found, time_t* when, std::string* reason)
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
