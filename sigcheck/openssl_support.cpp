/*
 * Turns OpenSSL's return codes and borrowed pointers into the plain true, null or Lookup answers
 * that the verifier's checks test. Both AllowedDigest overloads end in one allow-list, so an
 * algorithm is accepted in a single place. Nothing is kept between calls.
 */
#include "openssl_support.h"

#include <openssl/objects.h>

#include <cstring>

bool Fail(std::string* reason, const std::string& text)
{
    *reason = text;
    return false;
}

bool IsOid(const ASN1_OBJECT* object, const char* dotted)
{
    char text[128];
    // The final 1 asks for the dotted form even when OpenSSL knows a name for the object. The
    // result is the full text's length, so 128 or more means a truncated text and counts as no
    // match.
    const int length = OBJ_obj2txt(text, sizeof text, object, 1);
    return length > 0 && static_cast<size_t>(length) < sizeof text && std::strcmp(text, dotted) == 0;
}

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
    // Seconds since 1970 are the distance from an ASN1_TIME made for 0: one day and 5 seconds
    // gives 1 * 86400 + 5 = 86405.
    Owned<ASN1_TIME> epoch(ASN1_TIME_set(nullptr, 0));
    int days = 0;
    int seconds = 0;
    if (!epoch || ASN1_TIME_diff(&days, &seconds, epoch.get(), time) != 1)
        return false;
    *out = static_cast<time_t>(days) * 86400 + seconds;
    return true;
}

Lookup SingleAttribute(STACK_OF(X509_ATTRIBUTE)* attributes, int nid, ASN1_TYPE** value)
{
    Lookup result = Lookup::Absent;
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i)
    {
        X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(attributes, i);
        if (OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attribute)) != nid)
            continue;
        // A repeated attribute is Malformed, not a choice between values. *value may already be
        // set by then, so use it only on Found.
        if (result != Lookup::Absent || X509_ATTRIBUTE_count(attribute) != 1)
            return Lookup::Malformed;
        *value = X509_ATTRIBUTE_get0_type(attribute, 0);
        result = *value ? Lookup::Found : Lookup::Malformed;
    }
    return result;
}
