#include "installer_trust.h"

#include "built_in_publishers.h"
#include "installer_digest.h"
#include "manifest.h"
#include "trusted_publishers.h"

#include <wx/log.h>

#include <string>
#include <vector>

namespace
{

// XML's white space: the digest may stand on a line of its own between its tags.
const char kXmlWhiteSpace[] = " \t\r\n";

std::string TrimXmlWhiteSpace(const std::string& text)
{
    const size_t first = text.find_first_not_of(kXmlWhiteSpace);
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(kXmlWhiteSpace) - first + 1);
}

} // namespace

bool ReadPinnedDigest(wxXmlNode* root, std::optional<Sha256Digest>* pin)
{
    pin->reset();
    std::optional<wxString> text;
    if (!FindInstallerDigest(root, &text))
        return false;
    if (!text)
        return true;
    Sha256Digest digest;
    if (!ParseSha256Hex(TrimXmlWhiteSpace(std::string(text->utf8_str())), &digest))
        return false;
    *pin = digest;
    return true;
}

InstallerRefusal ReadInstallerPin(wxXmlNode* root, bool pinRequired, std::optional<Sha256Digest>* pin)
{
    if (!ReadPinnedDigest(root, pin))
        return InstallerRefusal::MalformedDigestPin;
    if (pinRequired && !*pin)
        return InstallerRefusal::DigestPinMissing;
    return InstallerRefusal::None;
}

InstallerRefusal ReadInstallerPinForThisBuild(wxXmlNode* root, std::optional<Sha256Digest>* pin)
{
    // Set when the publisher wants no installer opened that the manifest does not pin.
    return ReadInstallerPin(root, STOWLINE_REQUIRE_DIGEST_PIN != 0, pin);
}

InstallerRefusal JudgeInstaller(const wxFile& file, const wxString& name, const std::optional<Sha256Digest>& pin,
                                const char* trustedPublishers)
{
    if (!file.IsOpened())
        return InstallerRefusal::Unreadable;
    if (pin)
    {
        Sha256Digest actual;
        if (!PlatformFileSha256(file, &actual))
            return InstallerRefusal::Unreadable;
        if (actual != *pin)
            return InstallerRefusal::DigestMismatch;
    }
    std::vector<Sha256Digest> publishers;
    if (!ParseTrustedPublishers(trustedPublishers, &publishers))
        return InstallerRefusal::PublisherListMalformed;
    // The chain is asked for only when there is a list to hold it against.
    std::vector<std::string> chain;
    switch (PlatformCheckCodeSignature(file, name, publishers.empty() ? nullptr : &chain))
    {
    case SignatureFault::None:
        break;
    case SignatureFault::Unreadable:
        return InstallerRefusal::Unreadable;
    case SignatureFault::NotSigned:
        return InstallerRefusal::NotSigned;
    case SignatureFault::BadSignature:
        return InstallerRefusal::BadSignature;
    case SignatureFault::ExpiredWithoutTimestamp:
        return InstallerRefusal::SignerExpiredWithoutTimestamp;
    case SignatureFault::UntrustedRoot:
        return InstallerRefusal::UntrustedRoot;
    case SignatureFault::Other:
        return InstallerRefusal::SignatureNotAccepted;
    }
    if (!publishers.empty() && !ChainHasTrustedPublisher(chain, publishers))
        return InstallerRefusal::PublisherNotTrusted;
    return InstallerRefusal::None;
}

InstallerRefusal JudgeInstaller(const wxString& path, const std::optional<Sha256Digest>& pin,
                                const char* trustedPublishers)
{
    const wxLogNull quiet; // a file that cannot be opened is the answer, not news
    const wxFile file(path, wxFile::read);
    return JudgeInstaller(file, path, pin, trustedPublishers);
}

InstallerRefusal JudgeInstallerForThisBuild(const wxFile& file, const wxString& name,
                                            const std::optional<Sha256Digest>& pin)
{
    // Set when the program is built for one publisher; empty, every trusted signer passes.
    return JudgeInstaller(file, name, pin, STOWLINE_TRUSTED_PUBLISHERS);
}

InstallerRefusal JudgeInstallerForThisBuild(const wxString& path, const std::optional<Sha256Digest>& pin)
{
    return JudgeInstaller(path, pin, STOWLINE_TRUSTED_PUBLISHERS);
}

const char* DescribeRefusal(InstallerRefusal refusal)
{
    switch (refusal)
    {
    case InstallerRefusal::None:
        return "the installer may be opened";
    case InstallerRefusal::MalformedDigestPin:
        return "the manifest's Sha256 element is not one well-formed digest";
    case InstallerRefusal::DigestPinMissing:
        return "the manifest pins no SHA-256 (no Sha256 element), which this build requires";
    case InstallerRefusal::Unreadable:
        return "the installer cannot be read";
    case InstallerRefusal::DigestMismatch:
        return "the installer's SHA-256 is not the one the manifest pins";
    case InstallerRefusal::NotSigned:
        return "the installer carries no code signature";
    case InstallerRefusal::BadSignature:
        return "the installer's code signature is malformed or does not match its content";
    case InstallerRefusal::SignerExpiredWithoutTimestamp:
        return "the signer's certificate has expired and the signature has no timestamp";
    case InstallerRefusal::UntrustedRoot:
        return "the signature's root certificate is not trusted";
    case InstallerRefusal::SignatureNotAccepted:
        return "the platform does not accept the installer's code signature";
    case InstallerRefusal::PublisherNotTrusted:
        return "the installer's signer is not one of the build's trusted publishers";
    case InstallerRefusal::PublisherListMalformed:
        return "the build's list of trusted publishers is malformed";
    }
    return "unknown refusal";
}
