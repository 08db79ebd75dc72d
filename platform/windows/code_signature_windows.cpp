#include "code_signature.h"

#include <wx/msw/wrapwin.h>

#include <bcrypt.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <memory>

namespace
{

struct BCryptClose
{
    void operator()(BCRYPT_ALG_HANDLE algorithm) const { BCryptCloseAlgorithmProvider(algorithm, 0); }
};
struct BCryptDestroy
{
    void operator()(BCRYPT_HASH_HANDLE hash) const { BCryptDestroyHash(hash); }
};
using Algorithm = std::unique_ptr<void, BCryptClose>;
using Hash = std::unique_ptr<void, BCryptDestroy>;

// The chain the verification built for the file's first signer, signer first: the verify
// step keeps it in its state data until the state is closed. A chain that reaches its root
// through a trust list continues in the next simple chain.
bool CopySignerChain(HANDLE state, std::vector<std::string>* signerChain)
{
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(state);
    CRYPT_PROVIDER_SGNR* signer = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    const CERT_CHAIN_CONTEXT* chain = signer ? signer->pChainContext : nullptr;
    if (chain == nullptr)
        return false;
    std::vector<std::string> copied;
    for (DWORD i = 0; i < chain->cChain; ++i)
        for (DWORD j = 0; j < chain->rgpChain[i]->cElement; ++j)
        {
            const CERT_CONTEXT* cert = chain->rgpChain[i]->rgpElement[j]->pCertContext;
            copied.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
        }
    if (copied.empty())
        return false;
    signerChain->swap(copied);
    return true;
}

} // namespace

bool PlatformAcceptsCodeSignature(const wxString& path, std::vector<std::string>* signerChain)
{
    const std::wstring widePath = path.ToStdWstring();

    WINTRUST_FILE_INFO file = {};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = widePath.c_str();

    // Everything not set here keeps the Authenticode policy provider's defaults.
    WINTRUST_DATA data = {};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    const bool accepted =
        status == ERROR_SUCCESS && (signerChain == nullptr || CopySignerChain(data.hWVTStateData, signerChain));

    // The verify step keeps state until it is closed, whatever its answer.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return accepted;
}

namespace
{

// SHA-256 through the system's own provider, fed in pieces.
class Sha256Hasher
{
public:
    Sha256Hasher()
    {
        BCRYPT_ALG_HANDLE algorithm = nullptr;
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
            return;
        m_algorithm.reset(algorithm);
        BCRYPT_HASH_HANDLE hash = nullptr;
        if (BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0)))
            m_hash.reset(hash);
    }

    bool Add(const void* bytes, size_t size)
    {
        // BCryptHashData takes no const input, but does not write it.
        return m_hash && BCRYPT_SUCCESS(BCryptHashData(m_hash.get(), static_cast<PUCHAR>(const_cast<void*>(bytes)),
                                                       static_cast<ULONG>(size), 0));
    }

    bool Finish(Sha256Digest* digest)
    {
        return m_hash && BCRYPT_SUCCESS(BCryptFinishHash(m_hash.get(), digest->data(),
                                                         static_cast<ULONG>(digest->size()), 0));
    }

private:
    Algorithm m_algorithm;
    Hash m_hash;
};

} // namespace

bool PlatformSha256(const std::string& bytes, Sha256Digest* digest)
{
    Sha256Hasher hasher;
    return hasher.Add(bytes.data(), bytes.size()) && hasher.Finish(digest);
}

bool PlatformFileSha256(const wxString& path, Sha256Digest* digest)
{
    const HANDLE opened = CreateFileW(path.wc_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (opened == INVALID_HANDLE_VALUE)
        return false;
    const std::unique_ptr<void, decltype(&CloseHandle)> file(opened, &CloseHandle);
    Sha256Hasher hasher;
    std::vector<unsigned char> buffer(1 << 20);
    for (;;)
    {
        DWORD read = 0;
        if (!ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr))
            return false;
        if (read == 0)
            return hasher.Finish(digest);
        if (!hasher.Add(buffer.data(), read))
            return false;
    }
}
