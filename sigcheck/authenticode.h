// Decides whether a Windows PE file (PE32 or PE32+) carries an Authenticode signature that
// Windows' default policy would accept, using OpenSSL only. Blocks while it streams the file
// (memory does not grow with its size). Trusts the roots of OpenSSL's default verify paths,
// which SSL_CERT_FILE / SSL_CERT_DIR can replace; does not check revocation.
#pragma once

#include <string>
#include <vector>

// True only when every check passed; on false, *reason (when given) says briefly why. On
// true, *signerChain (when given) holds the DER certificates of the signer's verified chain,
// signer first, root last.
bool VerifyAuthenticodeFile(const char* path, std::string* reason, std::vector<std::string>* signerChain = nullptr);
