// Changes DER-encoded Authenticode signatures in ways no signing tool does on purpose, to
// make the attacks the verifier must stop: a signature value from another key, a timestamp
// taken over another signature, and the older PKCS#9 countersignature. Blocks only on the
// key and certificate files it reads; answers false on any OpenSSL failure.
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

// Adds a PKCS#9 countersignature by the TSA in certPath/keyPath at the given time, and the
// TSA certificate to the signature's certificates.
bool AddCountersignature(const ByteVector& der, const std::string& certPath, const std::string& keyPath,
                         time_t signingTime, ByteVector* out);
