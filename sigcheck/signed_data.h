// The PKCS#7 SignedData of an Authenticode signature: reading it from the certificate
// table, its SpcIndirectDataContent with the image digest, and the check of a SignerInfo
// (attributes, digest, signature value) that timestamps reuse. Reads only memory and the
// table's bytes; answers false with a reason on anything it does not accept.
#pragma once

#include "openssl_support.h"
#include "pe_image.h"

#include <string>
#include <vector>

// Reads the first entry of the certificate table: a WIN_CERTIFICATE holding PKCS#7 bytes,
// followed by nothing but zero padding to the next 8-byte boundary.
bool ReadSignatureEntry(InputFile& file, const PeLayout& layout, Owned<PKCS7>* signature, std::string* reason);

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

// A signer named by issuer and serial, as Authenticode and PKCS#9 countersignatures do.
bool ViewPkcs7Signer(PKCS7_SIGNER_INFO* signer, STACK_OF(X509)* certs, SignerView* view);

// A CMS signer, named by issuer and serial or by subject key identifier; attributes holds
// the signed attributes, borrowed.
bool ViewCmsSigner(CMS_SignerInfo* signer, STACK_OF(X509)* certs, BorrowedAttributes* attributes,
                   SignerView* view);

struct ContentTypeRule
{
    int nid = NID_undef;          // when the OID has a NID
    const char* dotted = nullptr; // when it has none
    bool required = true;
};

// How an RSA signature value may carry the digest of the signed attributes. DigestInfo is
// PKCS#1's form; legacy timestamping services signed the bare digest instead.
enum class SignedDigest
{
    InDigestInfo,
    InDigestInfoOrBare
};

// Checks a SignerInfo over its content: the signed attributes name the content type and
// carry the content's digest, and a candidate certificate's key signed them; that
// certificate becomes signer.cert.
bool VerifySignerInfo(SignerView& signer, const unsigned char* content, size_t contentLength,
                      const ContentTypeRule& contentType, SignedDigest form, std::string* reason);

// The file's own signature, once its SignerInfo has verified over the signed content.
struct SignedImage
{
    PKCS7_SIGNER_INFO* signer = nullptr; // borrowed from the PKCS#7 structure
    STACK_OF(X509)* certs = nullptr;     // the signature's certificate bag, borrowed
    SignerView view;
    const EVP_MD* imageDigestMd = nullptr;
    Bytes imageDigest; // what the signer says the image digest is
};

// Requires Authenticode's form (SpcIndirectDataContent for a PE image, one signer) and
// verifies the signer over it; the image itself is not read.
bool VerifySignedContent(PKCS7* p7, SignedImage* image, std::string* reason);
