// Whether the program may open a downloaded installer, and why not: the manifest's digest pin
// first (when it names one, or when the build requires one), then the platform's signature
// check, then the build's publisher list. The one place that decides; the program and the
// publisher's release check both ask it, through the road (road.h).
#pragma once

#include "code_signature.h"

#include <wx/file.h>
#include <wx/string.h>
#include <wx/xml/xml.h>

#include <optional>

enum class InstallerRefusal
{
    None,                          // may be opened
    MalformedDigestPin,            // the manifest's Sha256 element is not one well-formed digest
    DigestPinMissing,              // no Sha256 element, and this build requires one
    Unreadable,                    // the file cannot be read
    DigestMismatch,                // the file's SHA-256 is not the pinned one
    NotSigned,                     // the file carries no code signature
    BadSignature,                  // the signature is malformed or does not cover the file
    SignerExpiredWithoutTimestamp, // the signer's certificate has expired, and no timestamp
    UntrustedRoot,                 // the signature's chain leads to no trusted root
    SignatureNotAccepted,          // the platform's code-signature check refuses it otherwise
    PublisherNotTrusted,           // signed, but no certificate of the signer's chain is in the list
    PublisherListMalformed,        // the publisher list itself is malformed: nothing passes
};

// The manifest's pin: true with an empty optional when the root names none, true with the
// digest when it names one; false when what it names cannot be a single digest (fails closed):
// the root's Sha256 element misnamed, nested or doubled (manifest.h says which), or a text that
// is not 64 hex digits once XML white space (space, tab, line breaks) is trimmed from both ends.
bool ReadPinnedDigest(wxXmlNode* root, std::optional<Sha256Digest>* pin);

// Whether the offer's pin lets the installer be downloaded at all: MalformedDigestPin for a
// pin ReadPinnedDigest refuses, DigestPinMissing for none where pinRequired, else None with
// *pin as ReadPinnedDigest gives it. The file is then neither downloaded nor judged.
InstallerRefusal ReadInstallerPin(wxXmlNode* root, bool pinRequired, std::optional<Sha256Digest>* pin);

// The same with this build's rule (STOWLINE_REQUIRE_DIGEST_PIN).
InstallerRefusal ReadInstallerPinForThisBuild(wxXmlNode* root, std::optional<Sha256Digest>* pin);

// The decision for the open file (read through its descriptor or handle, from its start,
// whatever its position; name only names it to the platform), with the given publisher list
// (the format of STOWLINE_TRUSTED_PUBLISHERS; empty: every signer the platform trusts).
// Shows and logs nothing.
InstallerRefusal JudgeInstaller(const wxFile& file, const wxString& name, const std::optional<Sha256Digest>& pin,
                                const char* trustedPublishers);

// The same for the file at path, opened for it.
InstallerRefusal JudgeInstaller(const wxString& path, const std::optional<Sha256Digest>& pin,
                                const char* trustedPublishers);

// The two with the list this build was compiled with.
InstallerRefusal JudgeInstallerForThisBuild(const wxFile& file, const wxString& name,
                                            const std::optional<Sha256Digest>& pin);
InstallerRefusal JudgeInstallerForThisBuild(const wxString& path, const std::optional<Sha256Digest>& pin);

// A short English reason that names what to fix, for tools and logs (never shown by the
// program itself), e.g. "the installer's SHA-256 is not the one the manifest pins".
const char* DescribeRefusal(InstallerRefusal refusal);
