// The publishers whose signature an installer must carry: SHA-256 digests of certificates,
// one of which must be in the chain the platform's verification built for the signer (its
// certificate, or a CA it signs under). installer_trust.h holds a file against the list.
#pragma once

#include "code_signature.h"

#include <string>
#include <vector>

// A list is "sha256:" and 64 hex digits per certificate, entries separated by ';'; the
// empty list names nobody. False for anything else.
bool ParseTrustedPublishers(const char* list, std::vector<Sha256Digest>* publishers);

// Whether a certificate of the chain (DER) has one of the digests.
bool ChainHasTrustedPublisher(const std::vector<std::string>& chain, const std::vector<Sha256Digest>& publishers);
