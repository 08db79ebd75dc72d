// The publishers whose signature an installer must carry: SHA-256 digests of certificates,
// one of which must be in the chain that the platform's verification built for the signer
// (the publisher's signing certificate, or a CA it signs under). Trust stays the platform's.
#pragma once

#include "code_signature.h"

#include <wx/string.h>

#include <string>
#include <vector>

// A list is "sha256:" and 64 hex digits per certificate, entries separated by ';'; the
// empty list names nobody. False for anything else.
bool ParseTrustedPublishers(const char* list, std::vector<Sha256Digest>* publishers);

// Whether a certificate of the chain (DER) has one of the digests.
bool ChainHasTrustedPublisher(const std::vector<std::string>& chain, const std::vector<Sha256Digest>& publishers);

// The platform accepts the file's signature and, when the list names anyone, the signer's
// verified chain holds one of them. A malformed list accepts nothing.
bool AcceptsSignatureOfPublishers(const wxString& path, const char* trustedPublishers);

// The same for the list the program is built with (empty: every signer the platform
// trusts passes).
bool AcceptsSignatureOfBuiltInPublishers(const wxString& path);
