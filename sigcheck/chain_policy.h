// Certificate chains under Windows' Authenticode policy: a trust store of OpenSSL's default
// roots that retries other issuers, the usages, key sizes and certificate policies of every
// certificate in a chain, and lifetime signing. Reads the trust store from disk once per store.
#pragma once

#include "openssl_support.h"

#include <ctime>
#include <string>

enum class Usage
{
    CodeSigning,
    TimeStamping
};

// The roots of OpenSSL's default verify paths (SSL_CERT_FILE / SSL_CERT_DIR), set up to
// build chains the way Windows does.
bool OpenTrustStore(Owned<X509_STORE>* store, std::string* reason);

// Builds a chain from leaf through untrusted to a root of the store, valid at the given
// time (or now), under the certificates' policy constraints, whose certificates allow the
// usage and carry strong enough keys. who names the leaf in *reason. On success *verified
// (when given) holds the chain, leaf first and root last. When OpenSSL's chain building
// itself refuses, *verifyError (when given) holds its X509_V_ERR_ code; 0 otherwise.
bool VerifyChain(X509_STORE* store, X509* leaf, STACK_OF(X509)* untrusted, const time_t* at, Usage usage,
                 const char* who, std::string* reason, OwnedCerts* verified = nullptr,
                 int* verifyError = nullptr);

// Whether the certificate asks to be trusted only while it is valid (lifetime signing).
bool HasLifetimeSigning(X509* cert);
