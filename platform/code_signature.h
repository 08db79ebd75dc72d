// Whether the platform's code-signing verification accepts a file exactly as it is on
// disk, why not, and the chain it verified for the file's signer. The file is read through
// a descriptor (Windows: handle) the caller holds open, never looked up again by a name that
// another process could change meanwhile. Blocks while the file is read; shows and logs
// nothing.
#pragma once

#include <wx/file.h>
#include <wx/string.h>

#include <array>
#include <string>
#include <vector>

// Why the verification refused a file, as far as the platform tells.
enum class SignatureFault
{
    None,                    // accepted
    Unreadable,              // the file cannot be read
    NotSigned,               // no signature at all
    BadSignature,            // a signature that does not cover the content, or is malformed
    ExpiredWithoutTimestamp, // the signer's certificate has expired and nothing stamps the time
    UntrustedRoot,           // the chain leads to no root the platform trusts
    Other,                   // anything else the verification refuses
};

// file is open for reading; name names it for the platform's own use only (Windows'
// WinVerifyTrust asks for one beside the handle). On None, *signerChain (when given) holds
// the DER certificates of the chain the verification built for the signer, signer first;
// certificates that merely travel with the signature are not in it.
SignatureFault PlatformCheckCodeSignature(const wxFile& file, const wxString& name,
                                          std::vector<std::string>* signerChain = nullptr);

// The same for the file at path, opened for it; Unreadable when it cannot be opened.
SignatureFault PlatformCheckCodeSignature(const wxString& path,
                                          std::vector<std::string>* signerChain = nullptr);

using Sha256Digest = std::array<unsigned char, 32>;

// The SHA-256 of the bytes, by the platform's own cryptography.
bool PlatformSha256(const std::string& bytes, Sha256Digest* digest);

// The SHA-256 of the open file's bytes, read once from its start to its end whatever its
// position; false when it cannot be read.
bool PlatformFileSha256(const wxFile& file, Sha256Digest* digest);

// The same for the file at path; false too when it cannot be opened.
bool PlatformFileSha256(const wxString& path, Sha256Digest* digest);
