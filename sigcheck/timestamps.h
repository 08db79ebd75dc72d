// Timestamps of an Authenticode signature: legacy PKCS#9 countersignatures and RFC 3161
// tokens, each over the signature value, each with its own chain to a trusted root valid
// at the stamped time. Reads only memory and the trust store.
#pragma once

#include "openssl_support.h"

#include <ctime>
#include <string>

// The signature that timestamps vouch for.
struct StampedSignature
{
    PKCS7_SIGNER_INFO* signer = nullptr; // its unsigned attributes hold the timestamps
    STACK_OF(X509)* certs = nullptr;     // the signature's certificate bag
    X509_STORE* store = nullptr;         // the roots that timestamping chains must reach
};

// Every timestamp present must verify; *when is the first one's time, *found whether any.
bool VerifyTimestamps(const StampedSignature& signature, bool* found, time_t* when, std::string* reason);
