// Decides whether a Windows PE file (PE32 or PE32+) carries an Authenticode signature that
// Windows' default policy would accept, using OpenSSL only. Blocks while it streams the file
// (memory does not grow with its size). Trusts the roots of OpenSSL's default verify paths,
// which SSL_CERT_FILE / SSL_CERT_DIR can replace; does not check revocation.
#pragma once

#include <string>
#include <vector>

// What kind of refusal it was, for a caller that must say what to fix.
enum class AuthenticodeFault
{
    None,
    NotSigned,               // a PE file without a signature
    BadSignature,            // the signature is malformed or does not cover the file
    ExpiredWithoutTimestamp, // the signer's chain is out of its validity, and no timestamp
    UntrustedRoot,           // the signer's chain reaches no trusted root
    Other,
};

// True only when every check passed; on false, *reason (when given) says briefly why and
// *fault (when given) which kind of refusal it is.
// signerChain, when given, is emptied; on true it holds the DER encoding of each
// certificate of the chain that the verification built for the file's signer: the signer's
// certificate first, the trusted root last. Other certificates that travel in the
// signature are never listed.
bool VerifyAuthenticodeFile(const char* path, std::string* reason, std::vector<std::string>* signerChain = nullptr,
                            AuthenticodeFault* fault = nullptr);
