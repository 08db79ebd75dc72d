// make-fuzz-seeds CERTDIR OUTDIR: writes a seed corpus for fuzz_authenticode, signed PE32
// and PE32+ files in the shapes the verifier parses (SHA-1 and SHA-256, an RFC 3161
// timestamp, a PKCS#9 countersignature, page hashes, a nested signature). CERTDIR holds the
// test certificates of tests/make_signing_fixtures.sh; osslsigncode signs.
#include "pe_writer.h"
#include "signature_surgery.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

bool Run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string SignCommand(const std::string& certs, const std::string& signer, const std::string& options)
{
    return "osslsigncode sign -certs '" + certs + "/" + signer + "-chain.pem' -key '" + certs + "/" + signer +
           ".key' " + options;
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
         Run(SignCommand(certs, "expired-leaf", "-h sha256" + in32 + "/pe32-timestamped.exe'")) &&
         Run(SignCommand(certs, "leaf", "-h sha512 -ph" + in64 + "/pe32plus-pagehashes.exe'")) &&
         Run(SignCommand(certs, "other-leaf", "-nest -h sha256 -in '" + out + "/pe32-sha256.exe' -out '" + out +
                                                  "/pe32-nested.exe'"));
    ByteVector image;
    ByteVector der;
    ok = ok && ReadFileBytes(out + "/pe32-sha256.exe", &image) &&
         AddCountersignature(ExtractSignature(image), certs + "/tsa.pem", certs + "/tsa.key", 1590969600, &der);
    if (ok)
    {
        ReplaceSignature(&image, der);
        ok = WriteFileBytes(out + "/pe32-countersigned.exe", image);
    }
    if (!ok)
    {
        std::fprintf(stderr, "make-fuzz-seeds: failed\n");
        return 1;
    }
    return 0;
}
