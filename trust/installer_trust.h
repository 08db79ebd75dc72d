// Whether the program may open a downloaded installer, and why not: the manifest's digest pin
// first (when it names one), then the platform's signature check, then the build's publisher list.
// The one place that decides; the program and the publisher's release check both ask it.
#pragma once

#include "code_signature.h"

#include <wx/string.h>
#include <wx/xml/xml.h>

#include <optional>

enum class InstallerRefusal
{
    None,                   // may be opened
    MalformedDigestPin,     // the manifest's Sha256 element is not one well-formed digest
    DigestMismatch,         // the file's SHA-256 is not the pinned one (or the file is unreadable)
    SignatureNotAccepted,   // the platform's code-signature check refuses the file
    PublisherNotTrusted,    // signed, but no certificate of the signer's chain is in the list
    PublisherListMalformed, // the publisher list itself is malformed: nothing passes
};

// The manifest's pin: true with an empty optional when the root names none, true with the
// digest when it names one; false when what it names cannot be a single digest (fails closed):
// the root's Sha256 element misnamed, nested or doubled (manifest.h says which), or a text that
// is not 64 hex digits once XML white space (space, tab, line breaks) is trimmed from both ends.
// A malformed pin is the caller's InstallerRefusal::MalformedDigestPin: the file is then
// neither downloaded nor judged.
bool ReadPinnedDigest(wxXmlNode* root, std::optional<Sha256Digest>* pin);

// The decision for the file as it is on disk, with the given publisher list (the format of
// STOWLINE_TRUSTED_PUBLISHERS; empty: every signer the platform trusts). Reads the file,
// shows and logs nothing.
InstallerRefusal JudgeInstaller(const wxString& path, const std::optional<Sha256Digest>& pin,
                                const char* trustedPublishers);

// The same with the list this build was compiled with.
InstallerRefusal JudgeInstallerForThisBuild(const wxString& path, const std::optional<Sha256Digest>& pin);

// A short English reason for tools and logs (never shown by the program itself),
// e.g. "the installer's SHA-256 is not the one the manifest pins".
const char* DescribeRefusal(InstallerRefusal refusal);
