#include "trusted_publishers.h"

#include "installer_digest.h"

namespace
{

bool ParseEntry(const std::string& entry, Sha256Digest* digest)
{
    static const char kPrefix[] = "sha256:";
    // An entry shorter than the 7-character prefix fails the comparison, so substr is not reached
    // with a start beyond its end.
    return entry.compare(0, sizeof kPrefix - 1, kPrefix) == 0 &&
           ParseSha256Hex(entry.substr(sizeof kPrefix - 1), digest);
}

} // namespace

bool ParseTrustedPublishers(const char* list, std::vector<Sha256Digest>* publishers)
{
    publishers->clear();
    if (list == nullptr)
        return false;
    const std::string text(list);
    // A single 71-character entry moves start to 72 and ends the loop. With a trailing ';' the
    // size is 72 too, so an empty entry is parsed and the whole list fails.
    for (size_t start = 0; !text.empty() && start <= text.size();)
    {
        size_t end = text.find(';', start);
        if (end == std::string::npos)
            end = text.size();
        Sha256Digest digest;
        if (!ParseEntry(text.substr(start, end - start), &digest))
        {
            publishers->clear();
            return false;
        }
        publishers->push_back(digest);
        start = end + 1;
    }
    return true;
}

bool ChainHasTrustedPublisher(const std::vector<std::string>& chain, const std::vector<Sha256Digest>& publishers)
{
    for (const std::string& certificate : chain)
    {
        Sha256Digest digest;
        if (!PlatformSha256(certificate, &digest))
            return false;
        for (const Sha256Digest& publisher : publishers)
            if (digest == publisher)
                return true;
    }
    return false;
}
