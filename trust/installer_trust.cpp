#include "installer_trust.h"

#include "built_in_publishers.h"
#include "installer_digest.h"
#include "manifest.h"
#include "trusted_publishers.h"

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

InstallerRefusal JudgeInstaller(const wxString& path, const std::optional<Sha256Digest>& pin,
                                const char* trustedPublishers)
{
    if (pin && !FileHasSha256(path, *pin))
        return InstallerRefusal::DigestMismatch;
    std::vector<Sha256Digest> publishers;
    if (!ParseTrustedPublishers(trustedPublishers, &publishers))
        return InstallerRefusal::PublisherListMalformed;
    // The chain is asked for only when there is a list to hold it against.
    std::vector<std::string> chain;
    if (!PlatformAcceptsCodeSignature(path, publishers.empty() ? nullptr : &chain))
        return InstallerRefusal::SignatureNotAccepted;
    if (!publishers.empty() && !ChainHasTrustedPublisher(chain, publishers))
        return InstallerRefusal::PublisherNotTrusted;
    return InstallerRefusal::None;
}

InstallerRefusal JudgeInstallerForThisBuild(const wxString& path, const std::optional<Sha256Digest>& pin)
{
    // Set when the program is built for one publisher; empty, every trusted signer passes.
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
    case InstallerRefusal::DigestMismatch:
        return "the installer's SHA-256 is not the one the manifest pins, or it cannot be read";
    case InstallerRefusal::SignatureNotAccepted:
        return "the platform does not accept the installer's code signature";
    case InstallerRefusal::PublisherNotTrusted:
        return "the installer's signer is not one of the build's trusted publishers";
    case InstallerRefusal::PublisherListMalformed:
        return "the build's list of trusted publishers is malformed";
    }
    return "unknown refusal";
}
