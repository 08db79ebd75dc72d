// Small helpers shared by the verifier's parts: owners for OpenSSL's objects, the digests
// Authenticode may use, attribute lookup and time conversion. None of them blocks; each
// answers false or null on input it cannot use.
#pragma once

#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/ess.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

struct OpenSslFree
{
    void operator()(PKCS7* p) const { PKCS7_free(p); }
    void operator()(PKCS7_SIGNER_INFO* p) const { PKCS7_SIGNER_INFO_free(p); }
    void operator()(TS_TST_INFO* p) const { TS_TST_INFO_free(p); }
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(ASN1_STRING* p) const { ASN1_STRING_free(p); } // also ASN1_TIME, ASN1_INTEGER
    void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
    void operator()(EXTENDED_KEY_USAGE* p) const { EXTENDED_KEY_USAGE_free(p); }
    void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
    void operator()(X509_ALGOR* p) const { X509_ALGOR_free(p); }
    void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
    void operator()(ESS_SIGNING_CERT* p) const { ESS_SIGNING_CERT_free(p); }
    void operator()(ESS_SIGNING_CERT_V2* p) const { ESS_SIGNING_CERT_V2_free(p); }
    void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, OpenSslFree>;

// Frees the stack alone: the certificates or attributes in it belong to a signature or a
// token and live as long as that does.
struct FreeStackOnly
{
    void operator()(STACK_OF(X509)* p) const { sk_X509_free(p); }
    void operator()(STACK_OF(X509_ATTRIBUTE)* p) const { sk_X509_ATTRIBUTE_free(p); }
};
using BorrowedCerts = std::unique_ptr<STACK_OF(X509), FreeStackOnly>;
using BorrowedAttributes = std::unique_ptr<STACK_OF(X509_ATTRIBUTE), FreeStackOnly>;

// Frees the stack and every certificate in it: OpenSSL's get1 functions hand over a
// reference to each.
struct FreeStackAndCerts
{
    void operator()(STACK_OF(X509)* p) const { sk_X509_pop_free(p, X509_free); }
};
using OwnedCerts = std::unique_ptr<STACK_OF(X509), FreeStackAndCerts>;

using Bytes = std::vector<unsigned char>;

// Sets *reason and answers false, so that a check can end with `return Fail(...)`. reason
// is never null: VerifyAuthenticodeFile hands every check a string of its own.
bool Fail(std::string* reason, const std::string& text);

bool IsOid(const ASN1_OBJECT* object, const char* dotted);

// The digests that Authenticode may use; MD5 and everything unknown answer null.
const EVP_MD* AllowedDigest(int nid);
const EVP_MD* AllowedDigest(const X509_ALGOR* algorithm);

bool Digest(const EVP_MD* md, const unsigned char* data, size_t length, Bytes* out);
bool Equals(const Bytes& digest, const unsigned char* data, size_t length);
bool ToUnixTime(const ASN1_TIME* time, time_t* out);

enum class Lookup
{
    Absent,
    Found,
    Malformed
};

// The value of an attribute that must occur at most once and hold exactly one value.
Lookup SingleAttribute(STACK_OF(X509_ATTRIBUTE)* attributes, int nid, ASN1_TYPE** value);
