// make-fuzz-seeds CERTDIR OUTDIR: writes a seed corpus for fuzz_authenticode, signed PE32
// and PE32+ files in the shapes the verifier parses (SHA-1 and SHA-256, page hashes, a
// nested signature, PKCS#9 countersignatures over DigestInfo and over the bare digest,
// RFC 3161 tokens as a TSA responder and as CMS signers write them, one carrying an
// attribute certificate, one whose signing-certificate attribute has a second entry and
// issuer and serial in the first, CMS-encapsulated content, a decoy issuer). CERTDIR holds
// the test certificates of tests/make_signing_fixtures.sh; osslsigncode signs, OpenSSL
// makes the rest.
#include "pe_writer.h"
#include "signature_surgery.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace
{

constexpr time_t kStampTime = 1590969600; // 2020-06-01, while every test certificate is valid

bool Run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string SignCommand(const std::string& certs, const std::string& signer, const std::string& options)
{
    return "osslsigncode sign -certs '" + certs + "/" + signer + "-chain.pem' -key '" + certs + "/" + signer +
           ".key' " + options;
}

// Writes to path the file at from with the signature that change makes of its own.
bool Derive(const std::string& from, const std::string& path,
            const std::function<bool(const ByteVector&, ByteVector*)>& change)
{
    ByteVector image;
    ByteVector der;
    if (!ReadFileBytes(from, &image) || !change(ExtractSignature(image), &der))
        return false;
    ReplaceSignature(&image, der);
    return WriteFileBytes(path, image);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: make-fuzz-seeds CERTDIR OUTDIR\n");
        return 2;
    }
    const std::string certs = argv[1];
    const std::string out = argv[2];
    bool ok = WriteFileBytes(out + "/pe32-unsigned.exe", MakePeImage(PeKind::Pe32)) &&
              WriteFileBytes(out + "/pe32plus-unsigned.exe", MakePeImage(PeKind::Pe32Plus));
    const std::string in32 = " -in '" + out + "/pe32-unsigned.exe' -out '" + out;
    const std::string in64 = " -in '" + out + "/pe32plus-unsigned.exe' -out '" + out;
    ok = ok && Run(SignCommand(certs, "leaf", "-h sha256" + in32 + "/pe32-sha256.exe'")) &&
         Run(SignCommand(certs, "leaf", "-h sha1" + in64 + "/pe32plus-sha1.exe'")) &&
         Run(SignCommand(certs, "leaf", "-h sha512 -ph" + in64 + "/pe32plus-pagehashes.exe'")) &&
         Run(SignCommand(certs, "other-leaf", "-nest -h sha256 -in '" + out + "/pe32-sha256.exe' -out '" + out +
                                                  "/pe32-nested.exe'"));

    const std::string signed32 = out + "/pe32-sha256.exe";
    const std::string tsaCert = certs + "/tsa.pem";
    const std::string tsaKey = certs + "/tsa.key";
    auto stamp = [&](const char* name, const TokenForm& form) {
        return Derive(signed32, out + "/" + name, [&](const ByteVector& der, ByteVector* changed) {
            return AddTimestamp(der, tsaCert, tsaKey, kStampTime, form, changed);
        });
    };
    TokenForm withAttributeCertificate;
    withAttributeCertificate.attributeCertificate = true;
    TokenForm byKeyIdentifier;
    byKeyIdentifier.cmsSignerCert = tsaCert;
    byKeyIdentifier.cmsSignerKey = tsaKey;
    byKeyIdentifier.byKeyIdentifier = true;
    TokenForm twoEssEntries;
    twoEssEntries.cmsSignerCert = tsaCert;
    twoEssEntries.cmsSignerKey = tsaKey;
    twoEssEntries.essIssuerSerialOf = tsaCert;
    twoEssEntries.essSecondNames = certs + "/other-tsa.pem";
    ok = ok && stamp("pe32-timestamped.exe", TokenForm()) &&
         stamp("pe32-timestamp-attribute-certificate.exe", withAttributeCertificate) &&
         stamp("pe32-timestamp-key-identifier.exe", byKeyIdentifier) &&
         stamp("pe32-timestamp-two-ess-entries.exe", twoEssEntries) &&
         Derive(signed32, out + "/pe32-countersigned.exe",
                [&](const ByteVector& der, ByteVector* changed) {
                    return AddCountersignature(der, tsaCert, tsaKey, kStampTime, changed);
                }) &&
         Derive(signed32, out + "/pe32-countersigned-bare-digest.exe",
                [&](const ByteVector& der, ByteVector* changed) {
                    return AddCountersignature(der, tsaCert, tsaKey, kStampTime, changed, CounterPayload::BareDigest);
                }) &&
         Derive(signed32, out + "/pe32-cms-content.exe",
                [&](const ByteVector& der, ByteVector* changed) {
                    return ResignAsCmsContent(der, certs + "/leaf-chain.pem", certs + "/leaf.key", changed);
                }) &&
         Derive(signed32, out + "/pe32-decoy-issuer.exe", [&](const ByteVector& der, ByteVector* changed) {
             return AddCertificateFirst(der, certs + "/decoy-intermediate.pem", changed);
         });
    if (!ok)
    {
        std::fprintf(stderr, "make-fuzz-seeds: failed\n");
        return 1;
    }
    return 0;
}
