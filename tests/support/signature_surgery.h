// Changes DER-encoded Authenticode signatures in ways no signing tool does on purpose, to
// make the attacks the verifier must stop (a signature value from another key, a timestamp
// taken over another signature, a decoy issuer) and the forms other signers write (RFC 3161
// and PKCS#9 timestamps, CMS content). Blocks only on the key and certificate files it
// reads; answers false on any OpenSSL failure.
#pragma once

#include "pe_writer.h"

#include <ctime>
#include <string>

// Signs the first signer's signed attributes again with the key in keyPath, keeping its
// certificate: a signature that claims a certificate whose key did not make it.
bool ResignWithOtherKey(const ByteVector& der, const std::string& keyPath, ByteVector* out);

// Gives target the signed content (SpcIndirectDataContent, with its image digest) of donor.
bool TransplantContent(const ByteVector& donor, const ByteVector& target, ByteVector* out);

// Adds to the first signer an unsigned attribute of no meaning, holding size bytes.
bool AddUnsignedAttribute(const ByteVector& der, size_t size, ByteVector* out);

// Gives the first signer of target the unsigned attributes (timestamps) of donor's.
bool TransplantUnsignedAttributes(const ByteVector& donor, const ByteVector& target, ByteVector* out);

// Signs the first signer's signed attributes again with the key in keyPath, PKCS#1 v1.5
// over the bare digest (no DigestInfo), as legacy timestamping services signed.
bool ResignOverBareDigest(const ByteVector& der, const std::string& keyPath, ByteVector* out);

// What the signature value of a PKCS#9 countersignature holds (PKCS#1 v1.5 padding).
enum class CounterPayload
{
    DigestInfo,              // the standard form, SHA-256
    BareDigest,              // SHA-1 digest alone, as legacy timestamping services signed
    BareDigestPlusByte,      // ...with one byte more than SHA-1's length
    BareDigestOfOtherBytes   // SHA-1 digest alone, of bytes other than the attributes
};

// Adds a PKCS#9 countersignature by the TSA in certPath/keyPath at the given time, and the
// TSA certificate to the signature's certificates.
bool AddCountersignature(const ByteVector& der, const std::string& certPath, const std::string& keyPath,
                         time_t signingTime, ByteVector* out, CounterPayload payload = CounterPayload::DigestInfo);

// How an RFC 3161 token is written. By default OpenSSL's TSA responder signs it: the TSA is
// named by issuer and serial, with an ESS signing-certificate attribute (v1).
struct TokenForm
{
    // When set, the responder's TSTInfo is signed again by OpenSSL's CMS signer with this
    // certificate and key, with an ESS signing-certificate attribute (v2)...
    std::string cmsSignerCert;
    std::string cmsSignerKey;
    bool byKeyIdentifier = false;  // ...naming the signer by subject key identifier...
    std::string essNames;          // ...letting that attribute's first entry name this certificate instead,
    std::string essIssuerSerialOf; // giving that entry the issuer and serial of this certificate,
    std::string essSecondNames;    // and adding a second entry, a hash alone, of this certificate;
    bool bareDigest = false;       // its signature then signs the bare digest (no DigestInfo).
    bool attributeCertificate = false; // a v1 attribute certificate joins the token's certificates
};

// Adds an RFC 3161 timestamp of the first signer's signature value, made at genTime by the
// TSA in certPath/keyPath, as Authenticode's unsigned attribute.
bool AddTimestamp(const ByteVector& der, const std::string& certPath, const std::string& keyPath, time_t genTime,
                  const TokenForm& form, ByteVector* out);

// Signs the signature's SpcIndirectDataContent again with OpenSSL's CMS signer, as CMS
// libraries write it: SignedData version 3, the content an OCTET STRING holding its DER.
// chainPath holds the signer's certificate first, then the ones to send along.
bool ResignAsCmsContent(const ByteVector& der, const std::string& chainPath, const std::string& keyPath,
                        ByteVector* out);

// Puts the certificate in certPath first in the signature's certificates; false when the
// encoding would not keep it there.
bool AddCertificateFirst(const ByteVector& der, const std::string& certPath, ByteVector* out);
