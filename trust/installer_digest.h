// The installer pinned by its digest: a manifest may name the SHA-256 of the one file it
// offers, so that no other file signed by the same publisher (an older one with a hole
// since fixed, served by a stale mirror) is opened in its place.
#pragma once

#include "code_signature.h"

#include <wx/string.h>

#include <string>

// Exactly 64 hex digits, in either case, and nothing else (no white space): the digest.
// False for anything else.
bool ParseSha256Hex(const std::string& text, Sha256Digest* digest);

// Whether the file's bytes have that SHA-256; false too when the file cannot be read.
bool FileHasSha256(const wxString& path, const Sha256Digest& expected);
