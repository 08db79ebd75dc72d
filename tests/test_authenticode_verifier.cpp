// The Authenticode verifier against files signed by osslsigncode with a test PKI made by
// openssl (timestamps from OpenSSL's TSA responder), then changed the ways an attacker, a
// broken download or another signing service would change them. Where osslsigncode's own
// `verify` applies the same policy, its verdict must agree.
#include "authenticode.h"
#include "code_signature.h"
#include "installer_trust.h"
#include "pe_writer.h"
#include "signature_surgery.h"
#include "trusted_publishers.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// Inside the validity of every test CA and of the expired leaf (2020), and after it (2022).
constexpr long kDuringExpiredLeaf = 1590969600; // 2020-06-01
constexpr long kAfterExpiredLeaf = 1640995200;  // 2022-01-01
// Lies before the test TSA's validity: a timestamp made at this time must be refused because the
// TSA certificate is not yet valid.
constexpr long kBeforeTestCas = 1527811200;     // 2018-06-01

// The environment variable wins over the system's temporary directory. The directory is only named
// here; those who write into it create it.
fs::path OutputRoot()
{
    const char* configured = std::getenv("STOWLINE_TEST_OUTPUT");
    return configured ? fs::path(configured) : fs::temp_directory_path() / "stowline-test-output";
}

// Answers the command's exit status, or -1 when it did not end by exiting, for instance when a
// signal killed it. Both output streams replace the log's former content, so after a call the log
// holds that run alone.
int RunQuiet(const std::string& command, const fs::path& log)
{
    const int status = std::system((command + " >'" + log.string() + "' 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The certificates are made once per version of the script and shared by the test
// processes, which may run in parallel: each makes its own copy and the first rename wins.
fs::path CertificateDir()
{
    // The lambda runs once per process and its result is kept, failure included: after a failed
    // script every later call gets the empty path again and callers must test for it.
    static const fs::path dir = [] {
        std::ifstream script(SIGNING_FIXTURES_SCRIPT);
        std::stringstream text;
        text << script.rdbuf();
        // The hash of the script's text is part of the name, so an edited script leads to a new
        // directory instead of reusing certificates made by the old one.
        const fs::path ready = OutputRoot() / ("authenticode-certs-" + std::to_string(std::hash<std::string>()(text.str())));
        // The marker file, not the directory, says that the certificates are complete.
        if (fs::exists(ready / "done"))
            return ready;
        fs::create_directories(OutputRoot());
        // The process id gives each parallel test process a building directory of its own;
        // whatever a former process with the same id left there is removed first.
        const fs::path building = ready.string() + ".building-" + std::to_string(::getpid());
        fs::remove_all(building);
        if (RunQuiet(std::string("bash '") + SIGNING_FIXTURES_SCRIPT + "' '" + building.string() + "'",
                     OutputRoot() / "authenticode-certs.log") != 0)
            return fs::path();
        // Stays empty. SSL_CERT_DIR is pointed at it so that OpenSSL finds no certificates of the
        // system there.
        fs::create_directory(building / "trust-dir");
        // Written before the rename, so the directory appears under its final name with the marker
        // already in it.
        std::ofstream(building / "done").put('\n');
        std::error_code error;
        // A rename onto a directory that already has content fails. That is the case where another
        // process finished first: this copy is dropped and the other one is used.
        fs::rename(building, ready, error);
        if (error)
            fs::remove_all(building);
        return ready;
    }();
    return dir;
}

// The verifier trusts OpenSSL's default paths: here, the test roots alone.
bool TrustTestRootsOnly()
{
    // Changes the environment of the whole test process, which the tools it starts inherit. It has
    // to run before a verification loads the default trust paths, so the suites call it in their
    // set-up.
    const fs::path certs = CertificateDir();
    return !certs.empty() && setenv("SSL_CERT_FILE", (certs / "trusted.pem").c_str(), 1) == 0 &&
           setenv("SSL_CERT_DIR", (certs / "trust-dir").c_str(), 1) == 0;
}

// Holds pointers, not copies: the strings must outlive the options, as the literals in the case
// tables do.
struct SignOptions
{
    const char* signer = nullptr; // base name of the chain and key in the certificate dir
    const char* hash = "sha256";
    long stampTime = 0;           // a timestamp by the test TSA at this time, when not 0
    const char* extra = "";
};

// Keeps table rows short. By("expired-leaf", "sha256", kDuringExpiredLeaf) signs with the expired
// leaf and adds a timestamp of June 2020; extra goes as it stands into the signing command, such
// as "-ph" for page hashes.
SignOptions By(const char* signer, const char* hash = "sha256", long stampTime = 0, const char* extra = "")
{
    SignOptions options;
    options.signer = signer;
    options.hash = hash;
    options.stampTime = stampTime;
    options.extra = extra;
    return options;
}

using SignatureChange = std::function<bool(const ByteVector& der, ByteVector* changed)>;

// Puts in the image the signature that change makes of its own.
bool ChangeImageSignature(ByteVector* image, const SignatureChange& change)
{
    // The change works on a separate output, so the image stays as it was when the change fails.
    ByteVector der;
    if (!change(ExtractSignature(*image), &der))
        return false;
    ReplaceSignature(image, der);
    return true;
}

// Rewrites the file at path with the signature that change makes of its own.
bool ChangeSignature(const fs::path& path, const SignatureChange& change)
{
    // The steps are chained by &&, so the file is rewritten only when reading and changing both
    // succeeded.
    ByteVector image;
    return ReadFileBytes(path.string(), &image) && ChangeImageSignature(&image, change) &&
           WriteFileBytes(path.string(), image);
}

// osslsigncode signs; the timestamp, when asked for, comes from OpenSSL's TSA responder
// (Debian's osslsigncode has no TSA of its own for tests).
bool Sign(const fs::path& in, const fs::path& out, const SignOptions& options, bool nest = false)
{
    // The signer's base name leads to two files: "leaf" stands for leaf-chain.pem, the
    // certificates to send along, and leaf.key. The tool's output lands beside the result, with
    // ".log" added to its name.
    const fs::path certs = CertificateDir();
    const std::string command = "osslsigncode sign" + std::string(nest ? " -nest" : "") + " -certs '" +
                                (certs / options.signer).string() + "-chain.pem' -key '" +
                                (certs / options.signer).string() + ".key' -h " + options.hash + " " +
                                options.extra + " -in '" + in.string() + "' -out '" + out.string() + "'";
    if (RunQuiet(command, out.string() + ".log") != 0)
        return false;
    // The timestamp covers the signature value, so it can only be added once the file is signed.
    // Adding it does not disturb the signature, because unsigned attributes and the certificate
    // table are outside what the signature protects.
    return options.stampTime == 0 || ChangeSignature(out, [&](const ByteVector& der, ByteVector* changed) {
               return AddTimestamp(der, (certs / "tsa.pem").string(), (certs / "tsa.key").string(),
                                   options.stampTime, TokenForm(), changed);
           });
}

// Grows the certificate table by extra bytes, entry and directory both, as an attacker
// who hides a payload in a signed file does.
void GrowTable(ByteVector* image, const ByteVector& extra)
{
    // Both recorded sizes must grow together: the directory entry's size, 4 bytes into the entry,
    // and the length that opens the WIN_CERTIFICATE. With 8 bytes added, both rise by 8 and the
    // table still ends the file, so only a check of the bytes behind the signature can notice
    // them.
    const PeFields fields = LocatePeFields(*image);
    // Unlike the other directory entries, this one holds a file offset and not an address in the
    // loaded image, so it can index the bytes directly.
    const size_t table = GetLe32(*image, fields.securityEntry);
    image->insert(image->end(), extra.begin(), extra.end());
    SetLe32(image, fields.securityEntry + 4, GetLe32(*image, fields.securityEntry + 4) + extra.size());
    SetLe32(image, table, GetLe32(*image, table) + extra.size());
}

// Makes the signature's length need padding to 8 bytes, with an unsigned attribute that
// nothing reads: the zero padding that follows is part of a valid file.
bool ForcePadding(ByteVector* image)
{
    // Each try starts from the original signature, so the attributes do not pile up.
    const ByteVector original = ExtractSignature(*image);
    for (size_t size = 1; size <= 8; ++size)
    {
        ByteVector der;
        if (!AddUnsignedAttribute(original, size, &der))
            return false;
        // A WIN_CERTIFICATE header is 8 bytes long, so the signature's own length decides whether
        // padding follows. If an attribute of 1 byte gives 1496 bytes, a multiple of 8, the next
        // try gives 1497 and needs 7 bytes of padding.
        if (der.size() % 8 != 0)
        {
            ReplaceSignature(image, der);
            return true;
        }
    }
    return false;
}

// Adds an RFC 3161 timestamp by the named TSA (base name in the certificate dir).
bool Stamp(ByteVector* image, const char* tsa, long time, const TokenForm& form = TokenForm())
{
    // The base name gets its extensions here: "tsa" leads to tsa.pem and tsa.key. With the default
    // form OpenSSL's TSA responder signs the token; a form with a CMS signer has the token signed
    // again by that signer.
    const fs::path certs = CertificateDir();
    return ChangeImageSignature(image, [&](const ByteVector& der, ByteVector* changed) {
        return AddTimestamp(der, (certs / tsa).string() + ".pem", (certs / tsa).string() + ".key", time, form,
                            changed);
    });
}

// A token signed again by OpenSSL's CMS signer with the named certificate and key.
TokenForm ResignedBy(const char* signer)
{
    // The other fields keep their defaults, so a case changes just the one property of the token
    // it is about.
    const fs::path certs = CertificateDir();
    TokenForm form;
    form.cmsSignerCert = (certs / signer).string() + ".pem";
    form.cmsSignerKey = (certs / signer).string() + ".key";
    return form;
}

// Adds a PKCS#9 countersignature by the test TSA over the given payload.
bool Countersign(ByteVector* image, CounterPayload payload)
{
    // The stamped time lies inside the expired leaf's validity, so a countersignature that
    // verifies makes a file signed by that leaf acceptable.
    const fs::path certs = CertificateDir();
    return ChangeImageSignature(image, [&](const ByteVector& der, ByteVector* changed) {
        return AddCountersignature(der, (certs / "tsa.pem").string(), (certs / "tsa.key").string(),
                                   kDuringExpiredLeaf, changed, payload);
    });
}

// Puts a certificate of the certificate dir first among the signature's certificates.
bool PutCertificateFirst(ByteVector* image, const char* pem)
{
    // Takes the file name with its extension, unlike Stamp, which takes a base name.
    return ChangeImageSignature(image, [&](const ByteVector& der, ByteVector* changed) {
        return AddCertificateFirst(der, (CertificateDir() / pem).string(), changed);
    });
}

// What is done to a file after signing, as an attacker, a broken download or another
// signing service would do it; work is the case's folder, for files made on the way.
using Change = bool (*)(const fs::path& work, ByteVector* image);

// One row of the policy table. MakeCaseFile turns its first fields into a file on disk: sign,
// nest, then change. The test then compares the verifier's verdict and reason, and the verdict of
// osslsigncode, with the remaining fields.
struct SignatureCase
{
    // Serves as the test's name and as the name of its folder, so it must be unique and consist of
    // letters and digits, which GoogleTest demands of parameter names.
    const char* name;
    PeKind kind;
    SignOptions sign;             // no signer: the file stays unsigned
    const char* nestedSigner;     // a second, nested signature by this signer
    Change change;                // null: the file stays as signed
    bool accepted;
    // Looked at only for rejected files; accepted rows leave it empty.
    const char* reasonContains;   // part of the rejection reason
    const char* osslsigncodeDiffers; // why `osslsigncode verify` answers otherwise, if it does
};

// GoogleTest finds this by its name and prints the row's name in messages instead of the struct's
// raw bytes.
void PrintTo(const SignatureCase& c, std::ostream* out)
{
    *out << c.name;
}

// These texts are more than notes: a row that carries one expects osslsigncode to give the
// opposite verdict, and fails when it does not.
constexpr const char* kNoStrictPadding =
    "osslsigncode does not check for unsigned bytes after the signature inside the table";
constexpr const char* kNoKeySizes = "osslsigncode sets no minimum key size";
constexpr const char* kNoSigningCertificateAttribute =
    "osslsigncode 2.5 does not read the token's signing-certificate attribute";
constexpr const char* kFailedTimestampIgnored =
    "osslsigncode 2.5 accepts a signature whose timestamp does not verify when its chain is valid now";

// Rows without a change test the signer and the form of signature themselves. The others start
// from a file that would otherwise be judged by its signer alone and alter one thing, so the
// expected reason shows that the intended check made the decision.
const SignatureCase kCases[] = {
    {"ValidSha256Pe32", PeKind::Pe32, By("leaf"), nullptr, nullptr, true, "", nullptr},
    {"ValidSha1Pe32", PeKind::Pe32, By("leaf", "sha1"), nullptr, nullptr, true, "", nullptr},
    {"ValidSha256Pe32Plus", PeKind::Pe32Plus, By("leaf"), nullptr, nullptr, true, "", nullptr},
    {"ValidSha512Pe32Plus", PeKind::Pe32Plus, By("leaf", "sha512"), nullptr, nullptr, true, "", nullptr},
    {"ChangedSectionByte", PeKind::Pe32, By("leaf"), nullptr,
     [](const fs::path&, ByteVector* image) {
         (*image)[LocatePeFields(*image).firstSectionData + 1] ^= 0x01;
         return true;
     },
     false, "image digest mismatch", nullptr},
    {"ChangedChecksumField", PeKind::Pe32, By("leaf"), nullptr,
     [](const fs::path&, ByteVector* image) {
         // The Authenticode digest leaves out the header's CheckSum field, so changing it after
         // signing must not break the signature.
         const size_t checksum = LocatePeFields(*image).checksum;
         SetLe32(image, checksum, GetLe32(*image, checksum) + 0x1234);
         return true;
     },
     true, "", nullptr},
    {"DataAppendedInsideTable", PeKind::Pe32, By("leaf"), nullptr,
     [](const fs::path&, ByteVector* image) {
         // Eight bytes keep the table's size a multiple of 8, so its alignment gives no hint of
         // the addition.
         GrowTable(image, ByteVector{'M', 'A', 'L', 'W', 'A', 'R', 'E', '!'});
         return true;
     },
     false, "unsigned data inside the certificate table", kNoStrictPadding},
    {"ZerosBeyondPaddingInsideTable", PeKind::Pe32Plus, By("leaf"), nullptr,
     [](const fs::path&, ByteVector* image) {
         // Padding to a multiple of 8 takes at most 7 bytes. Eight more zeros can therefore not be
         // padding, and are refused although they are zero.
         GrowTable(image, ByteVector(8, 0));
         return true;
     },
     false, "unsigned data inside the certificate table", kNoStrictPadding},
    {"UnknownUnsignedAttributeAndZeroPadding", PeKind::Pe32, By("leaf"), nullptr,
     [](const fs::path&, ByteVector* image) { return ForcePadding(image); },
     true, "", nullptr},
    {"NonZeroPaddingInsideTable", PeKind::Pe32Plus, By("leaf"), nullptr,
     [](const fs::path&, ByteVector* image) {
         // Without forced padding the last byte of the file could belong to the signature itself,
         // and the case would test a damaged signature instead of damaged padding.
         if (!ForcePadding(image))
             return false;
         image->back() = 0x01;
         return true;
     },
     false, "unsigned data inside the certificate table", kNoStrictPadding},
    {"DataAfterTable", PeKind::Pe32, By("leaf"), nullptr,
     [](const fs::path&, ByteVector* image) {
         // The directory entry is left alone, so the table is intact but no longer ends the file.
         image->insert(image->end(), {'t', 'r', 'a', 'i', 'l', 'e', 'r', '\n'});
         return true;
     },
     false, "data after the certificate table", nullptr},
    {"UntrustedRoot", PeKind::Pe32, By("other-leaf"), nullptr, nullptr, false, "signer certificate:", nullptr},
    {"NoCodeSigningUsage", PeKind::Pe32, By("server-leaf"), nullptr, nullptr, false,
     "not allowed for code signing", nullptr},
    {"ExpiredWithTimestamp", PeKind::Pe32, By("expired-leaf", "sha256", kDuringExpiredLeaf), nullptr, nullptr,
     true, "", nullptr},
    {"ExpiredWithoutTimestamp", PeKind::Pe32, By("expired-leaf"), nullptr, nullptr, false,
     "certificate has expired", nullptr},
    {"ExpiredTimestampedAfterExpiry", PeKind::Pe32Plus, By("expired-leaf", "sha256", kAfterExpiredLeaf), nullptr,
     nullptr, false, "certificate has expired", nullptr},
    {"ExpiredWithPkcs9Countersignature", PeKind::Pe32, By("expired-leaf"), nullptr,
     [](const fs::path&, ByteVector* image) { return Countersign(image, CounterPayload::DigestInfo); },
     true, "", nullptr},
    {"TimestampForAnotherSignature", PeKind::Pe32, By("expired-leaf"), nullptr,
     [](const fs::path& work, ByteVector* image) {
         // A timestamp taken for another file's signature, by the same trusted TSA.
         ByteVector donor;
         // The donor is a PE32+ file signed by another certificate, so its signature value differs
         // from this file's. Its timestamp is genuine and comes from a trusted TSA; only the
         // comparison with the signature value it covers can refuse it.
         return WriteFileBytes((work / "donor-unsigned.exe").string(), MakePeImage(PeKind::Pe32Plus)) &&
                Sign(work / "donor-unsigned.exe", work / "donor.exe", By("leaf", "sha256", kDuringExpiredLeaf)) &&
                ReadFileBytes((work / "donor.exe").string(), &donor) &&
                ChangeImageSignature(image, [&](const ByteVector& der, ByteVector* changed) {
                    return TransplantUnsignedAttributes(ExtractSignature(donor), der, changed);
                });
     },
     false, "the timestamp is for another signature", nullptr},
    {"ForgedIndirectData", PeKind::Pe32, By("leaf"), nullptr,
     [](const fs::path& work, ByteVector* image) {
         // A changed file whose image digest is vouched for by the attacker's own signature,
         // put in place of the publisher's content under the publisher's signed attributes.
         ByteVector changed;
         // Starts from the unsigned file that MakeCaseFile left in the case's folder, because the
         // altered file has to be signed afresh.
         if (!ReadFileBytes((work / "unsigned.exe").string(), &changed))
             return false;
         // The offset is read from the signed image but fits the unsigned one too, since signing
         // puts its table behind the sections.
         changed[LocatePeFields(*image).firstSectionData + 1] ^= 0x01;
         ByteVector der;
         // Signing the altered file with the other key yields signed content whose image digest
         // matches the alteration. That content is then moved into the publisher's signature.
         if (!WriteFileBytes((work / "changed-unsigned.exe").string(), changed) ||
             !Sign(work / "changed-unsigned.exe", work / "changed-signed.exe", By("other-leaf")) ||
             !ReadFileBytes((work / "changed-signed.exe").string(), &changed) ||
             !TransplantContent(ExtractSignature(changed), ExtractSignature(*image), &der))
             return false;
         // Now the image digest agrees with the file and the publisher's signed attributes are
         // untouched. What no longer fits is the message digest in those attributes, which covers
         // the content that was replaced.
         ReplaceSignature(&changed, der);
         *image = changed;
         return true;
     },
     false, "message digest mismatch", nullptr},
    {"SignedWithAnotherKey", PeKind::Pe32, By("leaf"), nullptr,
     [](const fs::path&, ByteVector* image) {
         // The signature keeps naming the leaf certificate, whose chain is good, while its value
         // comes from an unrelated key.
         return ChangeImageSignature(image, [](const ByteVector& der, ByteVector* changed) {
             return ResignWithOtherKey(der, (CertificateDir() / "stray.key").string(), changed);
         });
     },
     false, "bad signature", nullptr},
    {"Md5Digest", PeKind::Pe32, By("leaf", "md5"), nullptr, nullptr, false, "not allowed",
     "osslsigncode accepts MD5 digests"},
    {"PageHashes", PeKind::Pe32, By("leaf", "sha256", 0, "-ph"), nullptr, nullptr, true, "", nullptr},
    {"NestedUntrustedSignature", PeKind::Pe32, By("leaf"), "other-leaf", nullptr, true, "", nullptr},
    {"NestedCannotRescueUntrustedPrimary", PeKind::Pe32, By("other-leaf"), "leaf", nullptr, false,
     "signer certificate:", "osslsigncode succeeds when any one of the signatures verifies"},
    {"Unsigned", PeKind::Pe32, SignOptions(), nullptr, nullptr, false, "not signed", nullptr},
    {"NotAPe", PeKind::Pe32, By("leaf"), nullptr,
     [](const fs::path&, ByteVector* image) {
         // What a download can leave on disk when a server answers with an error page instead of
         // the file.
         const std::string text = "<html><body>Service unavailable</body></html>\n";
         image->assign(text.begin(), text.end());
         return true;
     },
     false, "not a PE file", nullptr},
    {"TruncatedInHeaders", PeKind::Pe32Plus, By("leaf"), nullptr,
     [](const fs::path&, ByteVector* image) {
         // Ends the file two bytes into the four-byte checksum field: the PE signature can still
         // be read, but the optional header is incomplete.
         image->resize(LocatePeFields(*image).checksum + 2);
         return true;
     },
     false, "truncated", nullptr},
    {"TruncatedInSignature", PeKind::Pe32, By("leaf"), nullptr,
     [](const fs::path&, ByteVector* image) {
         // The directory entry keeps the old size, so the table claims 64 bytes that the file no
         // longer has.
         image->resize(image->size() - 64);
         return true;
     },
     false, "past the end of the file", nullptr},
    {"TablePastEnd", PeKind::Pe32, By("leaf"), nullptr,
     [](const fs::path&, ByteVector* image) {
         // The table starts 8 bytes behind the last byte of the file; its size is left as it was.
         SetLe32(image, LocatePeFields(*image).securityEntry, static_cast<uint32_t>(image->size() + 8));
         return true;
     },
     false, "past the end of the file", nullptr},
    {"HugeTableOffset", PeKind::Pe32Plus, By("leaf"), nullptr,
     [](const fs::path&, ByteVector* image) {
         SetLe32(image, LocatePeFields(*image).securityEntry, 0xfffffff8u);
         return true;
     },
     false, "past the end of the file", nullptr},
    {"HugeTableSize", PeKind::Pe32, By("leaf"), nullptr,
     [](const fs::path&, ByteVector* image) {
         // Here the offset is right and the size alone, 4 bytes into the entry, is absurd.
         SetLe32(image, LocatePeFields(*image).securityEntry + 4, 0xfffffff8u);
         return true;
     },
     false, "past the end of the file", nullptr},
    {"OverflowingTableEnd", PeKind::Pe32, By("leaf"), nullptr,
     [](const fs::path&, ByteVector* image) {
         // offset + size wraps to a small number in 32-bit arithmetic.
         const size_t entry = LocatePeFields(*image).securityEntry;
         // 0xffffff00 + 0x200 is 0x100000100, which 32-bit arithmetic cuts to 0x100, an end that
         // would seem to lie within the file. The reason expected shows that the sum must be
         // formed without wrapping.
         SetLe32(image, entry, 0xffffff00u);
         SetLe32(image, entry + 4, 0x200);
         return true;
     },
     false, "past the end of the file", nullptr},
    {"HugePeHeaderOffset", PeKind::Pe32, By("leaf"), nullptr,
     [](const fs::path&, ByteVector* image) {
         // Adding a header field's offset to this value can wrap as well: 0xfffffff0 + 24 becomes
         // 8 in 32 bits.
         SetLe32(image, 0x3c, 0xfffffff0u);
         return true;
     },
     false, "not a PE file", nullptr},
    {"RsaKeyUnder1024BitsInSignerChain", PeKind::Pe32, By("weak-leaf"), nullptr, nullptr, false,
     "signer chain holds a weak", kNoKeySizes},
    {"RsaKeyUnder1024BitsInTimestampChain", PeKind::Pe32, By("leaf"), nullptr,
     [](const fs::path&, ByteVector* image) { return Stamp(image, "weak-tsa", kDuringExpiredLeaf); },
     false, "timestamp chain holds a weak", kNoKeySizes},
    {"EcdsaP256Signer", PeKind::Pe32Plus, By("p256-leaf"), nullptr, nullptr, true, "", nullptr},
    {"EcdsaKeyOnCurveOtherThanNist", PeKind::Pe32, By("k1-leaf"), nullptr, nullptr, false,
     "signer chain holds a weak or unsupported key", "osslsigncode accepts every curve OpenSSL knows"},
    {"ExplicitPolicyRequiredButAbsent", PeKind::Pe32, By("policy-leaf"), nullptr, nullptr, false,
     "no explicit policy", "osslsigncode does not check certificate policies"},
    {"TimestampTokenWithAttributeCertificate", PeKind::Pe32, By("expired-leaf"), nullptr,
     [](const fs::path&, ByteVector* image) {
         // The responder's token stays as it is by default, apart from the additional attribute
         // certificate; a reader of the token has to get past it to the X.509 certificates.
         TokenForm form;
         form.attributeCertificate = true;
         return Stamp(image, "tsa", kDuringExpiredLeaf, form);
     },
     true, "", nullptr},
    {"TimestampSignerNamedByKeyIdentifier", PeKind::Pe32Plus, By("expired-leaf"), nullptr,
     [](const fs::path&, ByteVector* image) {
         // The signer has to be found by its subject key identifier, since the token then does not
         // name it by issuer and serial.
         TokenForm form = ResignedBy("tsa");
         form.byKeyIdentifier = true;
         return Stamp(image, "tsa", kDuringExpiredLeaf, form);
     },
     true, "", nullptr},
    {"TimestampSigningCertificateAttributeNamesAnother", PeKind::Pe32, By("expired-leaf"), nullptr,
     [](const fs::path&, ByteVector* image) {
         // The token is signed by the TSA itself and its chain is good; only the signed attribute
         // points at a different certificate, so the case depends on that attribute being
         // compared.
         TokenForm form = ResignedBy("tsa");
         form.essNames = (CertificateDir() / "other-tsa.pem").string();
         return Stamp(image, "tsa", kDuringExpiredLeaf, form);
     },
     false, "names another certificate", kNoSigningCertificateAttribute},
    {"TimestampByUntrustedTsa", PeKind::Pe32, By("leaf"), nullptr,
     [](const fs::path&, ByteVector* image) { return Stamp(image, "other-tsa", kDuringExpiredLeaf); },
     false, "timestamp certificate:", kFailedTimestampIgnored},
    {"TimestampByCertificateWithoutTimestampingUsage", PeKind::Pe32, By("leaf"), nullptr,
     [](const fs::path&, ByteVector* image) { return Stamp(image, "tsa", kDuringExpiredLeaf, ResignedBy("leaf")); },
     false, "not allowed for timestamping", kFailedTimestampIgnored},
    {"TimestampBeforeTsaValidity", PeKind::Pe32, By("leaf"), nullptr,
     [](const fs::path&, ByteVector* image) { return Stamp(image, "tsa", kBeforeTestCas); },
     false, "timestamp certificate: certificate is not yet valid", kFailedTimestampIgnored},
    {"CmsEncapsulatedIndirectData", PeKind::Pe32, By("leaf"), nullptr,
     [](const fs::path&, ByteVector* image) {
         // The signer stays the leaf with its own key, so the form of the content is all that
         // changes. The chain file begins with the signer's certificate, as ResignAsCmsContent
         // requires.
         const fs::path certs = CertificateDir();
         return ChangeImageSignature(image, [&](const ByteVector& der, ByteVector* changed) {
             return ResignAsCmsContent(der, (certs / "leaf-chain.pem").string(), (certs / "leaf.key").string(),
                                       changed);
         });
     },
     true, "", nullptr},
    {"DecoyIssuerBeforeTheRealOne", PeKind::Pe32, By("leaf"), nullptr,
     [](const fs::path&, ByteVector* image) { return PutCertificateFirst(image, "decoy-intermediate.pem"); },
     true, "",
     "osslsigncode builds the chain with the first candidate issuer (OpenSSL's default) and tries no other"},
    {"DecoySignerCertificateBeforeTheRealOne", PeKind::Pe32, By("leaf"), nullptr,
     [](const fs::path&, ByteVector* image) { return PutCertificateFirst(image, "decoy-leaf.pem"); },
     true, "", "osslsigncode takes the first certificate with the signer's issuer and serial and tries no other"},
    {"HeadersReachIntoCertificateTable", PeKind::Pe32, By("leaf"), nullptr,
     [](const fs::path& work, ByteVector* image) {
         // SizeOfHeaders says, before signing, that the headers reach past the start of the
         // signature: the loader would map unsigned bytes as headers.
         ByteVector bare;
         if (!ReadFileBytes((work / "unsigned.exe").string(), &bare))
             return false;
         // The PE signature takes 4 bytes and the file header 20, so the optional header starts at
         // 24, and SizeOfHeaders is 60 bytes into it for both kinds of image. The value is set
         // before signing because the image digest covers it: changed later, it would be refused
         // as a digest mismatch instead.
         SetLe32(&bare, LocatePeFields(bare).peHeader + 24 + 60, static_cast<uint32_t>(bare.size() + 0x200));
         // Signs again and loads the result over the image, so the file that MakeCaseFile signed
         // for this row is not used any further.
         return WriteFileBytes((work / "long-headers-unsigned.exe").string(), bare) &&
                Sign(work / "long-headers-unsigned.exe", work / "long-headers.exe", By("leaf")) &&
                ReadFileBytes((work / "long-headers.exe").string(), image);
     },
     false, "overlaps the headers", "osslsigncode does not compare SizeOfHeaders with the certificate table"},
    {"TrustedOldRootWithoutBasicConstraints", PeKind::Pe32, By("old-leaf"), nullptr, nullptr, true, "",
     "osslsigncode takes only certificates with basicConstraints as CAs, trusted roots included"},
    {"IntermediateWithoutBasicConstraints", PeKind::Pe32, By("no-constraints-leaf"), nullptr, nullptr, false,
     "invalid CA certificate", nullptr},
    {"LegacyCountersignatureOverBareSha1Digest", PeKind::Pe32, By("expired-leaf"), nullptr,
     [](const fs::path&, ByteVector* image) { return Countersign(image, CounterPayload::BareDigest); },
     true, "", "osslsigncode 2.5 checks countersignatures with OpenSSL's CMS, which wants the DigestInfo form"},
    {"LegacyCountersignatureBareDigestOneByteLong", PeKind::Pe32, By("expired-leaf"), nullptr,
     [](const fs::path&, ByteVector* image) { return Countersign(image, CounterPayload::BareDigestPlusByte); },
     false, "countersignature: bad signature", nullptr},
    {"LegacyCountersignatureBareDigestOfOtherBytes", PeKind::Pe32, By("expired-leaf"), nullptr,
     [](const fs::path&, ByteVector* image) { return Countersign(image, CounterPayload::BareDigestOfOtherBytes); },
     false, "countersignature: bad signature", nullptr},
    {"OwnSignatureOverBareDigest", PeKind::Pe32, By("leaf", "sha1"), nullptr,
     [](const fs::path&, ByteVector* image) {
         // The key is the signer's own, so the missing DigestInfo is the only defect. The bare
         // form is accepted for a legacy countersignature but not for the file's signature.
         return ChangeImageSignature(image, [](const ByteVector& der, ByteVector* changed) {
             return ResignOverBareDigest(der, (CertificateDir() / "leaf.key").string(), changed);
         });
     },
     false, "bad signature", nullptr},
    {"TimestampSigningCertificateSecondEntryNamesUnknownCertificate", PeKind::Pe32, By("expired-leaf"), nullptr,
     [](const fs::path&, ByteVector* image) {
         // As the largest vendor's service writes it: the TSA with its issuer and serial
         // first, then a hash alone of a certificate that neither the token nor its chain holds.
         TokenForm form = ResignedBy("tsa");
         // Giving the first entry an issuer and serial means both must match the TSA as well as
         // the hash. The second entry must not lead to a refusal although nothing at hand matches
         // it.
         form.essIssuerSerialOf = (CertificateDir() / "tsa.pem").string();
         form.essSecondNames = (CertificateDir() / "other-tsa.pem").string();
         return Stamp(image, "tsa", kDuringExpiredLeaf, form);
     },
     true, "", nullptr},
    {"TimestampSigningCertificateFirstEntryNamesAnotherSecondTheSigner", PeKind::Pe32Plus, By("expired-leaf"),
     nullptr,
     [](const fs::path&, ByteVector* image) {
         // The first entry has to name the signer; a second entry that does so cannot make up for
         // a wrong first one.
         TokenForm form = ResignedBy("tsa");
         form.essNames = (CertificateDir() / "other-tsa.pem").string();
         form.essSecondNames = (CertificateDir() / "tsa.pem").string();
         return Stamp(image, "tsa", kDuringExpiredLeaf, form);
     },
     false, "names another certificate", kNoSigningCertificateAttribute},
    {"TimestampSigningCertificateIssuerSerialOfAnother", PeKind::Pe32, By("expired-leaf"), nullptr,
     [](const fs::path&, ByteVector* image) {
         // The TSA's hash, with the issuer and serial of the intermediate: the same issuer
         // (the root), another serial.
         TokenForm form = ResignedBy("tsa");
         form.essIssuerSerialOf = (CertificateDir() / "intermediate.pem").string();
         return Stamp(image, "tsa", kDuringExpiredLeaf, form);
     },
     false, "names another certificate", kNoSigningCertificateAttribute},
    {"TimestampTokenOverBareDigest", PeKind::Pe32, By("expired-leaf"), nullptr,
     [](const fs::path&, ByteVector* image) {
         // The leniency towards bare digests ends at PKCS#9 countersignatures: an RFC 3161 token
         // needs the DigestInfo form.
         TokenForm form = ResignedBy("tsa");
         form.bareDigest = true;
         return Stamp(image, "tsa", kDuringExpiredLeaf, form);
     },
     false, "timestamp: bad signature", nullptr},
};

// The suite runs one test per row of kCases. Each works in a folder of its own, so rows do not
// disturb each other when test processes run in parallel.
class AuthenticodeVerifierCase : public testing::TestWithParam<SignatureCase>
{
protected:
    // GoogleTest runs this once before the suite's first test, so the trust paths are set before
    // anything is verified.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(TrustTestRootsOnly()) << "making the test certificates failed; see authenticode-certs.log";
    }

    // A signed (or unsigned) and changed file made for the case, in its own folder; a step
    // that fails stops the test here.
    void MakeCaseFile(const SignatureCase& c, fs::path* result)
    {
        // An ASSERT in a helper only leaves the helper. The test therefore calls this through
        // ASSERT_NO_FATAL_FAILURE, without which it would go on with a file that was not made.
        ASSERT_FALSE(CertificateDir().empty()) << "making the test certificates failed; see authenticode-certs.log";
        const fs::path work = OutputRoot() / "authenticode-cases" / c.name;
        // Clears what an earlier run left, so that an old file cannot stand in for one that a step
        // failed to make.
        fs::remove_all(work);
        fs::create_directories(work);
        fs::path path = work / "unsigned.exe";
        ASSERT_TRUE(WriteFileBytes(path.string(), MakePeImage(c.kind))) << "writing " << path << " failed";
        // From here on path names the newest form of the file: unsigned, then signed, then nested.
        // A row without a signer goes on with the unsigned one.
        if (c.sign.signer)
        {
            ASSERT_TRUE(Sign(path, work / "signed.exe", c.sign)) << "signing failed; see " << work / "signed.exe.log";
            path = work / "signed.exe";
        }
        if (c.nestedSigner)
        {
            // Nesting adds a signature inside the one already there, so a row with a nested signer
            // needs a first signer too.
            ASSERT_TRUE(Sign(path, work / "nested.exe", By(c.nestedSigner), true))
                << "nesting failed; see " << work / "nested.exe.log";
            path = work / "nested.exe";
        }
        ByteVector bytes;
        ASSERT_TRUE(ReadFileBytes(path.string(), &bytes) && !bytes.empty()) << "reading " << path << " failed";
        // The change works on bytes in memory and the result goes to a new file. The earlier
        // stages stay on disk, where some changes read the unsigned one again.
        ASSERT_TRUE(c.change == nullptr || c.change(work, &bytes)) << "changing the file failed (fixture not made)";
        *result = work / "stowinstaller.exe";
        ASSERT_TRUE(WriteFileBytes(result->string(), bytes)) << "writing " << *result << " failed";
    }
};

TEST_P(AuthenticodeVerifierCase, VerdictFollowsWindowsPolicy)
{
    const SignatureCase& c = GetParam();
    fs::path file;
    // Both verifiers below are given this same file, so a difference between their verdicts comes
    // from their rules and not from the input.
    ASSERT_NO_FATAL_FAILURE(MakeCaseFile(c, &file));

    std::string reason;
    EXPECT_EQ(VerifyAuthenticodeFile(file.c_str(), &reason), c.accepted) << "reason: " << reason;
    if (!c.accepted)
    {
        // Without this, a file refused for some unrelated fault, such as a mistake in making the
        // fixture, would pass as a correct rejection.
        EXPECT_NE(reason.find(c.reasonContains), std::string::npos) << "reason: " << reason;
    }

    const fs::path certs = CertificateDir();
    // The same bundle serves as the trusted roots for signers and for timestamping, matching the
    // single trust store the verifier is given through the environment.
    const int verdict = RunQuiet("osslsigncode verify -in '" + file.string() + "' -CAfile '" +
                                     (certs / "trusted.pem").string() + "' -TSA-CAfile '" +
                                     (certs / "trusted.pem").string() + "'",
                                 file.string() + ".osslsigncode.log");
    const bool osslsigncodeAccepts = verdict == 0;
    if (c.osslsigncodeDiffers == nullptr)
    {
        EXPECT_EQ(osslsigncodeAccepts, c.accepted) << "osslsigncode verify disagrees; see " << file
                                                   << ".osslsigncode.log";
    }
    else
    {
        // A recorded difference has to stay real: when another release of the tool starts to
        // agree, the row fails, which tells the maintainer to remove its explanation.
        EXPECT_NE(osslsigncodeAccepts, c.accepted) << "known difference no longer seen: " << c.osslsigncodeDiffers;
    }
}

// Naming each test after its row lets a single case be chosen with a filter and puts its name in
// the reports.
INSTANTIATE_TEST_SUITE_P(Files, AuthenticodeVerifierCase, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SignatureCase>& info) { return info.param.name; });

// Paths that are not regular files are rejected without being read (a FIFO would block).
TEST(AuthenticodeVerifierPaths, NonRegularFilesAreRejected)
{
    // The folder is emptied first because mkfifo fails on a path that already exists.
    const fs::path work = OutputRoot() / "authenticode-paths";
    fs::remove_all(work);
    fs::create_directories(work / "folder.exe");
    // Nothing ever opens the FIFO for writing, so a verifier that opened it for ordinary reading
    // would hang here and not merely fail.
    ASSERT_EQ(mkfifo((work / "fifo.exe").c_str(), 0600), 0);
    for (const char* name : {"missing.exe", "folder.exe", "fifo.exe"})
    {
        SCOPED_TRACE(name);
        std::string reason;
        EXPECT_FALSE(VerifyAuthenticodeFile((work / name).c_str(), &reason));
        // Every rejection has to explain itself, also when there was no file content to judge.
        EXPECT_FALSE(reason.empty());
    }
    // A null path must be refused, and a caller that does not want the reason may pass null for
    // it.
    EXPECT_FALSE(VerifyAuthenticodeFile(nullptr, nullptr));
}

// The DER encoding of the certificate in a PEM file; empty when it cannot be read.
std::string CertificateDer(const fs::path& pem)
{
    // The owners release the file and the certificate on every path; unique_ptr skips its deleter
    // for a null pointer, so a file that cannot be opened is simply passed along as null.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(pem.c_str(), "r"), std::fclose);
    std::unique_ptr<X509, void (*)(X509*)> cert(file ? PEM_read_X509(file.get(), nullptr, nullptr, nullptr)
                                                     : nullptr,
                                                X509_free);
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself and leaves it to the caller to
    // free.
    const int length = cert ? i2d_X509(cert.get(), &der) : 0;
    // OPENSSL_free is a macro and has no address to pass as a deleter, hence the lambda around it.
    std::unique_ptr<unsigned char, void (*)(void*)> owner(der, [](void* p) { OPENSSL_free(p); });
    return length > 0 ? std::string(reinterpret_cast<const char*>(der), static_cast<size_t>(length)) : std::string();
}

// The chain reported for the file's signer is the one the verification built, signer to
// root; certificates that merely travel in the signature (decoys of the signer and of its
// issuer, placed first) are not in it, and a rejected file reports no chain.
TEST(AuthenticodeVerifierChain, ListsTheVerifiedChainOfTheSignerOnly)
{
    ASSERT_TRUE(TrustTestRootsOnly()) << "making the test certificates failed; see authenticode-certs.log";
    const fs::path certs = CertificateDir();
    const fs::path work = OutputRoot() / "authenticode-chain";
    fs::remove_all(work);
    fs::create_directories(work);
    ASSERT_TRUE(WriteFileBytes((work / "unsigned.exe").string(), MakePeImage(PeKind::Pe32)));
    ASSERT_TRUE(Sign(work / "unsigned.exe", work / "signed.exe", By("leaf"))) << "signing failed";
    // Each certificate is put in front of those already there, so the decoy signer ends up first,
    // the decoy issuer second, and the real certificates after them.
    for (const char* decoy : {"decoy-intermediate.pem", "decoy-leaf.pem"})
        ASSERT_TRUE(ChangeSignature(work / "signed.exe", [&](const ByteVector& der, ByteVector* changed) {
            return AddCertificateFirst(der, (certs / decoy).string(), changed);
        })) << "adding " << decoy << " failed (fixture not made)";

    // Starts with content on purpose: the call has to replace the vector, and one that merely
    // appended would give a wrong size below.
    std::vector<std::string> chain{"left over from an earlier call"};
    std::string reason;
    ASSERT_TRUE(VerifyAuthenticodeFile((work / "signed.exe").c_str(), &reason, &chain)) << "reason: " << reason;
    // The order matters as well as the content: signer, then its issuer, then the root. The root
    // is expected even though it comes from the trust store.
    const std::vector<std::string> expected{CertificateDer(certs / "leaf.pem"),
                                            CertificateDer(certs / "intermediate.pem"),
                                            CertificateDer(certs / "root.pem")};
    ASSERT_EQ(chain.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        // An unreadable test certificate gives an empty string; stopping here keeps that from
        // being reported as a wrong chain.
        ASSERT_FALSE(expected[i].empty()) << "reading a test certificate failed";
        // Compares inside EXPECT_TRUE so that a failure names the position instead of printing the
        // binary encodings.
        EXPECT_TRUE(chain[i] == expected[i]) << "position " << i << " is not the expected certificate";
    }
    for (const char* decoy : {"decoy-intermediate.pem", "decoy-leaf.pem"})
        EXPECT_EQ(std::count(chain.begin(), chain.end(), CertificateDer(certs / decoy)), 0) << decoy;

    // Uses the vector filled by the accepted file, so a rejection has to clear it. A caller that
    // ignored the verdict would otherwise see the previous file's signer.
    EXPECT_FALSE(VerifyAuthenticodeFile((work / "unsigned.exe").c_str(), &reason, &chain));
    EXPECT_TRUE(chain.empty());
}

// The program's check on Linux is the library's verdict, reached through wx's file-name
// conversion: a download folder whose name is not ASCII must work.
TEST(PlatformCodeSignature, FollowsTheVerifierAtANonAsciiPath)
{
    ASSERT_TRUE(TrustTestRootsOnly());
    // Each accented letter takes two bytes in UTF-8, so a conversion through a wrong character set
    // would look for a folder that does not exist.
    const fs::path work = OutputRoot() / "authenticode-platform" / u8"T\u00e9l\u00e9chargements";
    // Removes the folder above, so remains under a differently encoded name disappear too.
    fs::remove_all(work.parent_path());
    fs::create_directories(work);
    ASSERT_TRUE(WriteFileBytes((work / "unsigned.exe").string(), MakePeImage(PeKind::Pe32Plus)));
    ASSERT_TRUE(Sign(work / "unsigned.exe", work / "stowinstaller.exe", By("leaf")));
    ByteVector changed;
    ASSERT_TRUE(ReadFileBytes((work / "stowinstaller.exe").string(), &changed));
    // Flips one bit in the section data after signing, which leaves the headers and the signature
    // readable but breaks the image digest.
    changed[LocatePeFields(changed).firstSectionData + 1] ^= 0x01;
    ASSERT_TRUE(WriteFileBytes((work / "changed.exe").string(), changed));

    const auto check = [&](const char* name) {
        // The path is handed over as UTF-8 explicitly, so the way back to bytes inside the
        // program's check is what the test exercises.
        return PlatformCheckCodeSignature(wxString::FromUTF8((work / name).string()));
    };
    // The four files tell the possible answers apart: a good signature, one that does not fit the
    // file, none, and a file that cannot be read. Callers refuse with different reasons for the
    // last three.
    EXPECT_EQ(check("stowinstaller.exe"), SignatureFault::None);
    EXPECT_EQ(check("changed.exe"), SignatureFault::BadSignature);
    EXPECT_EQ(check("unsigned.exe"), SignatureFault::NotSigned);
    EXPECT_EQ(check("missing.exe"), SignatureFault::Unreadable);
}

// The DER encoding of a PEM certificate in the certificate dir; empty when it cannot be read.
std::string CertificateDer(const char* name)
{
    // Takes a base name without extension. A path argument selects the other overload, which
    // expects the full file name, so CertificateDer("leaf") and CertificateDer(dir / "leaf.pem")
    // read the same certificate.
    const fs::path path = CertificateDir() / (std::string(name) + ".pem");
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr)
        return std::string();
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    unsigned char* der = nullptr;
    // Stays 0 when no certificate was read, which leads to the empty result. The two frees that
    // follow accept null, so they need no tests.
    const int length = cert ? i2d_X509(cert, &der) : 0;
    X509_free(cert);
    const std::string result = length > 0 ? std::string(reinterpret_cast<char*>(der), length) : std::string();
    OPENSSL_free(der);
    return result;
}

// The list entry that names a certificate of the certificate dir.
std::string PublisherEntry(const char* name)
{
    // Forms "sha256:" followed by 64 lower-case hex digits of the digest over the whole DER
    // encoding. An empty result means that the certificate could not be read or hashed, and
    // callers assert against it.
    Sha256Digest digest;
    const std::string der = CertificateDer(name);
    if (der.empty() || !PlatformSha256(der, &digest))
        return std::string();
    std::string entry = "sha256:";
    static const char kHex[] = "0123456789abcdef";
    for (unsigned char byte : digest)
    {
        // The high half of the byte comes first: 0x3f is written as "3" and then "f".
        entry += kHex[byte >> 4];
        entry += kHex[byte & 0xf];
    }
    return entry;
}

// Each row: the file's signer, a certificate added to its signature's certificates, the
// certificates the built-in list names (or the list as written), and the verdict.
struct PublisherCase
{
    // Names the test and its folder, with the same limits as in the signature cases.
    const char* name;
    const char* signer;
    // A base name like the signer's, or null to leave the signature's certificates alone.
    const char* addedToSignature;
    // Every name is turned into a list entry at run time, because the certificates and thus their
    // digests are not known when the tests are compiled.
    std::vector<const char*> pinned;
    const char* list; // when set, the list as written instead of pinned
    InstallerRefusal verdict;
};

void PrintTo(const PublisherCase& c, std::ostream* out)
{
    *out << c.name;
}

// The first three rows pin each level of one chain in turn: signer, issuing CA and root. The later
// rows show that a listed certificate counts only as part of the verified chain, and that a failed
// signature check is reported as such even when the signer is on the list.
const PublisherCase kPublisherCases[] = {
    {"SignerCertificatePinned", "leaf", nullptr, {"leaf"}, nullptr, InstallerRefusal::None},
    {"IssuingCaPinnedSoRenewedCertificatesPass", "leaf", nullptr, {"intermediate"}, nullptr,
     InstallerRefusal::None},
    {"RootPinned", "leaf", nullptr, {"root"}, nullptr, InstallerRefusal::None},
    {"SecondOfTwoPinned", "leaf", nullptr, {"old-root", "intermediate"}, nullptr, InstallerRefusal::None},
    {"NothingPinnedAcceptsEveryTrustedSigner", "old-leaf", nullptr, {}, "", InstallerRefusal::None},
    {"AnotherPublisherUnderThePinnedSignersCa", "p256-leaf", nullptr, {"leaf"}, nullptr,
     InstallerRefusal::PublisherNotTrusted},
    {"AnotherTrustedPublisher", "old-leaf", nullptr, {"intermediate"}, nullptr,
     InstallerRefusal::PublisherNotTrusted},
    {"PinnedCaOnlyADecoyAmongTheSignaturesCertificates", "leaf", "old-root", {"old-root"}, nullptr,
     InstallerRefusal::PublisherNotTrusted},
    {"PinnedSignerWithoutATrustedRoot", "other-leaf", nullptr, {"other-leaf"}, nullptr,
     InstallerRefusal::UntrustedRoot},
    {"ExpiredSignerWithoutATimestamp", "expired-leaf", nullptr, {}, "",
     InstallerRefusal::SignerExpiredWithoutTimestamp},
    {"MalformedList", "leaf", nullptr, {}, "sha256:leaf", InstallerRefusal::PublisherListMalformed},
};

class TrustedPublisherCase : public testing::TestWithParam<PublisherCase>
{
protected:
    // The judgement relies on the platform's signature check, which needs the test roots in place
    // just as the verifier cases do.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(TrustTestRootsOnly()) << "making the test certificates failed; see authenticode-certs.log";
    }
};

TEST_P(TrustedPublisherCase, OnlyThePinnedPublishersSignaturePasses)
{
    const PublisherCase& c = GetParam();
    const fs::path work = OutputRoot() / "authenticode-publishers" / c.name;
    fs::remove_all(work);
    fs::create_directories(work);
    ASSERT_TRUE(WriteFileBytes((work / "unsigned.exe").string(), MakePeImage(PeKind::Pe32)));
    const fs::path file = work / "stowinstaller.exe";
    ASSERT_TRUE(Sign(work / "unsigned.exe", file, By(c.signer))) << "signing failed; see " << file << ".log";
    // Adding a certificate leaves the signature valid, since the signature does not cover the
    // certificates that travel with it. That is why their mere presence must not count as being
    // signed under them.
    if (c.addedToSignature)
    {
        ASSERT_TRUE(ChangeSignature(file, [&](const ByteVector& der, ByteVector* changed) {
            return AddCertificateFirst(der, (CertificateDir() / c.addedToSignature).string() + ".pem", changed);
        })) << "adding the certificate failed (fixture not made)";
    }
    // Rows give either a ready list or names to pin. For a ready list the loop has nothing to add
    // and the text is passed on as written, malformed or not.
    std::string list = c.list ? c.list : "";
    for (const char* name : c.pinned)
    {
        const std::string entry = PublisherEntry(name);
        ASSERT_FALSE(entry.empty()) << "cannot read " << name << ".pem";
        // The separator goes between entries only; the list parser refuses a trailing one. Two
        // names give "sha256:...;sha256:...".
        list += (list.empty() ? "" : ";") + entry;
    }

    // No pinned digest is given, so the verdict rests on the list's form, the signature and the
    // publishers.
    const InstallerRefusal verdict = JudgeInstaller(wxString::FromUTF8(file.string()), std::nullopt, list.c_str());
    EXPECT_EQ(verdict, c.verdict) << DescribeRefusal(verdict) << "; list: " << list;
}

INSTANTIATE_TEST_SUITE_P(Files, TrustedPublisherCase, testing::ValuesIn(kPublisherCases),
                         [](const testing::TestParamInfo<PublisherCase>& info) { return info.param.name; });

// The SHA-256 of the file by OpenSSL, not by the platform code under test.
bool OpenSslFileSha256(const fs::path& path, Sha256Digest* digest)
{
    // The digest size is compared with the array's, so a result counts only when it fills the
    // whole Sha256Digest.
    ByteVector bytes;
    unsigned int size = 0;
    return ReadFileBytes(path.string(), &bytes) &&
           EVP_Digest(bytes.data(), bytes.size(), digest->data(), &size, EVP_sha256(), nullptr) == 1 &&
           size == digest->size();
}

// The one decision, in its order: the pinned digest first (a file that is not the pinned
// one is refused as such whatever else is wrong with it), then the publisher list's form,
// then the platform's signature check, then the list.
TEST(JudgeInstaller, AsksThePinThenTheSignatureThenThePublishers)
{
    // The rows below include a validly signed file that must be accepted, which requires the test
    // roots to be trusted first.
    ASSERT_TRUE(TrustTestRootsOnly()) << "making the test certificates failed; see authenticode-certs.log";
    const fs::path work = OutputRoot() / "authenticode-judge";
    fs::remove_all(work);
    fs::create_directories(work);
    const fs::path unsignedFile = work / "unsigned.exe";
    const fs::path signedFile = work / "signed.exe";
    // Never created; it stands for a file that disappeared between download and check.
    const fs::path goneFile = work / "gone.exe";
    ASSERT_TRUE(WriteFileBytes(unsignedFile.string(), MakePeImage(PeKind::Pe32)));
    ASSERT_TRUE(Sign(unsignedFile, signedFile, By("leaf"))) << "signing failed; see " << signedFile << ".log";
    // Each file's digest serves twice: as the right pin for itself and as a wrong but well-formed
    // pin for the other file.
    Sha256Digest unsignedDigest, signedDigest;
    ASSERT_TRUE(OpenSslFileSha256(unsignedFile, &unsignedDigest));
    ASSERT_TRUE(OpenSslFileSha256(signedFile, &signedDigest));
    const std::string leaf = PublisherEntry("leaf");
    const std::string otherLeaf = PublisherEntry("other-leaf");
    ASSERT_FALSE(leaf.empty() || otherLeaf.empty()) << "cannot read the test certificates";

    const std::optional<Sha256Digest> none;
    // Most rows combine two conditions and expect the one that is asked about first. The unsigned
    // file with another file's pin is a digest mismatch, not an unsigned file; with a malformed
    // list and no pin it is a malformed list. A missing file is unreadable with or without a pin.
    const struct
    {
        const char* name;
        fs::path file;
        std::optional<Sha256Digest> pin;
        std::string list;
        InstallerRefusal verdict;
    } cases[] = {
        {"signed, pinned to itself", signedFile, signedDigest, "", InstallerRefusal::None},
        {"signed, pinned to itself, signer listed", signedFile, signedDigest, leaf, InstallerRefusal::None},
        {"signed, pinned to another file", signedFile, unsignedDigest, "", InstallerRefusal::DigestMismatch},
        {"unsigned, pinned to another file", unsignedFile, signedDigest, "", InstallerRefusal::DigestMismatch},
        {"pinned to another file, malformed list", signedFile, unsignedDigest, "sha256:leaf",
         InstallerRefusal::DigestMismatch},
        {"gone, pinned", goneFile, signedDigest, "", InstallerRefusal::Unreadable},
        {"unsigned, pinned to itself", unsignedFile, unsignedDigest, "", InstallerRefusal::NotSigned},
        {"unsigned, unpinned", unsignedFile, none, "", InstallerRefusal::NotSigned},
        {"gone, unpinned", goneFile, none, "", InstallerRefusal::Unreadable},
        {"signed, pinned to itself, malformed list", signedFile, signedDigest, "sha256:leaf",
         InstallerRefusal::PublisherListMalformed},
        {"unsigned, malformed list", unsignedFile, none, "sha256:leaf", InstallerRefusal::PublisherListMalformed},
        {"signed, pinned to itself, signer not listed", signedFile, signedDigest, otherLeaf,
         InstallerRefusal::PublisherNotTrusted},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The pin and the list are passed as arguments, so one test can go through combinations
        // that a single build's settings could not offer.
        const InstallerRefusal verdict = JudgeInstaller(wxString::FromUTF8(c.file.string()), c.pin, c.list.c_str());
        EXPECT_EQ(verdict, c.verdict) << DescribeRefusal(verdict);
    }
}

// The built-in list's syntax; each row a list as a deployer might write it. The configure
// step's check must draw the same line, since it alone tells the deployer.
TEST(TrustedPublisherList, ParsesOnlyWellFormedListsAsTheConfigureStepDoes)
{
    // Exactly the 64 hex digits a SHA-256 digest takes; the malformed rows are made from it by
    // small changes, so each is wrong in one respect.
    const std::string digits(64, 'a');
    const struct
    {
        const char* name;
        std::string list;
        // Malformed lists expect 0, including those whose first entry is good, such as the one
        // with a trailing separator: a list is taken as a whole or not at all.
        size_t entries; // when well formed
        bool wellFormed;
    } cases[] = {
        {"empty", "", 0, true},
        {"one entry", "sha256:" + digits, 1, true},
        {"upper-case digits", "sha256:" + std::string(64, 'F'), 1, true},
        {"two entries", "sha256:" + digits + ";sha256:" + std::string(64, '0'), 2, true},
        {"another digest", "sha1:" + std::string(40, 'a'), 0, false},
        {"no prefix", digits, 0, false},
        {"a digit short", "sha256:" + digits.substr(1), 0, false},
        {"a digit too many", "sha256:" + digits + "a", 0, false},
        {"not hex", "sha256:" + std::string(64, 'g'), 0, false},
        {"colons between bytes", "sha256:aa:" + digits.substr(3), 0, false},
        {"trailing separator", "sha256:" + digits + ";", 0, false},
        {"empty entry", "sha256:" + digits + ";;sha256:" + digits, 0, false},
        {"space before entry", " sha256:" + digits, 0, false},
    };
    // In the row with colons between bytes, "aa:" and the 61 remaining digits make 64 characters
    // again, so the length is right and only the colon can give it away.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<Sha256Digest> publishers;
        EXPECT_EQ(ParseTrustedPublishers(c.list.c_str(), &publishers), c.wellFormed);
        // Checked for refused lists too, so a parser that left the entries read before the error
        // would fail here.
        EXPECT_EQ(publishers.size(), c.entries);
        // The definition has to precede -P for the script to see it. The quotes keep the shell
        // from taking the list's semicolons as the end of the command.
        const int configured = RunQuiet(std::string("'") + CMAKE_COMMAND + "' '-DSTOWLINE_TRUSTED_PUBLISHERS=" +
                                            c.list + "' -P '" + TRUSTED_PUBLISHERS_CHECK + "'",
                                        OutputRoot() / "trusted-publishers-check.log");
        EXPECT_EQ(configured == 0, c.wellFormed) << "see trusted-publishers-check.log";
    }
    std::vector<Sha256Digest> publishers;
    // Bytes that differ by position reveal a wrong digit order or offset, which the uniform digits
    // above would hide: "00ff" must become 0x00 and 0xff, and the last two of the 64 digits must
    // land in byte 31.
    ASSERT_TRUE(ParseTrustedPublishers(("sha256:00ff" + std::string(60, '1')).c_str(), &publishers));
    EXPECT_EQ(publishers[0][0], 0x00);
    EXPECT_EQ(publishers[0][1], 0xff);
    EXPECT_EQ(publishers[0][31], 0x11);
    // A null list is refused, unlike an empty one, which is well formed and names no one.
    EXPECT_FALSE(ParseTrustedPublishers(nullptr, &publishers));
}

// The command-line tool: exit status 0 / 1 / 2 and one line of reason on rejection.
TEST(VerifySignatureTool, ExitStatusAndReason)
{
    const fs::path certs = CertificateDir();
    // Only the certificates are needed here; this process does not verify anything itself, so its
    // own trust settings are left alone.
    ASSERT_FALSE(certs.empty());
    const fs::path work = OutputRoot() / "authenticode-tool";
    fs::remove_all(work);
    fs::create_directories(work);
    ASSERT_TRUE(WriteFileBytes((work / "unsigned.exe").string(), MakePeImage(PeKind::Pe32)));
    ASSERT_TRUE(Sign(work / "unsigned.exe", work / "signed.exe", By("leaf")));

    // The assignments stand in front of the program in the shell command, so they apply to the
    // tool alone and it is tested with exactly these roots.
    const std::string tool = std::string("SSL_CERT_FILE='") + (certs / "trusted.pem").string() + "' SSL_CERT_DIR='" +
                             (certs / "trust-dir").string() + "' '" + VERIFY_SIGNATURE_TOOL + "'";
    const fs::path log = work / "stderr.txt";
    // Counts the lines of the most recent run only, since RunQuiet overwrites the log. Standard
    // output goes into the same file, so stray output there would be counted too.
    auto lines = [&] {
        std::ifstream in(log);
        std::string line;
        int count = 0;
        while (std::getline(in, line))
            ++count;
        return count;
    };
    EXPECT_EQ(RunQuiet(tool + " '" + (work / "signed.exe").string() + "'", log), 0);
    // A script may rely on silence as well as on the status: an accepted file prints nothing.
    EXPECT_EQ(lines(), 0);
    EXPECT_EQ(RunQuiet(tool + " '" + (work / "unsigned.exe").string() + "'", log), 1);
    EXPECT_EQ(lines(), 1);
    // A wrong number of arguments, none or two, has a status of its own, so a caller can tell a
    // misused tool from a refused file.
    EXPECT_EQ(RunQuiet(tool, log), 2);
    EXPECT_EQ(RunQuiet(tool + " a.exe b.exe", log), 2);
}

} // namespace
