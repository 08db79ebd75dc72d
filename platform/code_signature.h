// Whether the platform's code-signing verification accepts a file exactly as it is
// on disk, and the chain it verified for the file's signer. Blocks while the file is read;
// shows and logs nothing; any failure (unreadable file, no signature, untrusted signer)
// answers false.
#pragma once

#include <wx/string.h>

#include <array>
#include <string>
#include <vector>

// On true, *signerChain (when given) holds the DER certificates of the chain the
// verification built for the signer, signer first; certificates that merely travel with
// the signature are not in it.
bool PlatformAcceptsCodeSignature(const wxString& path, std::vector<std::string>* signerChain = nullptr);

using Sha256Digest = std::array<unsigned char, 32>;

// The SHA-256 of the bytes, by the platform's own cryptography.
bool PlatformSha256(const std::string& bytes, Sha256Digest* digest);

// The SHA-256 of the file's bytes, read once from start to end; false when the file
// cannot be opened or read.
bool PlatformFileSha256(const wxString& path, Sha256Digest* digest);
