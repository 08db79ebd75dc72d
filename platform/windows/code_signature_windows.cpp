#include "code_signature.h"
#include "file_sha256.h"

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

// SHA-256 through the system's own provider.
struct Sha256Hasher::Handles
{
    Algorithm algorithm;
    Hash hash;
};

Sha256Hasher::Sha256Hasher() : m_handles(new Handles)
{
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
        return;
    m_handles->algorithm.reset(algorithm);
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0)))
        m_handles->hash.reset(hash);
}

Sha256Hasher::~Sha256Hasher() = default;

bool Sha256Hasher::Add(const void* bytes, size_t size)
{
    // BCryptHashData takes no const input, but does not write it.
    return m_handles->hash &&
           BCRYPT_SUCCESS(BCryptHashData(m_handles->hash.get(), static_cast<PUCHAR>(const_cast<void*>(bytes)),
                                         static_cast<ULONG>(size), 0));
}

bool Sha256Hasher::Finish(Sha256Digest* digest)
{
    return m_handles->hash && BCRYPT_SUCCESS(BCryptFinishHash(m_handles->hash.get(), digest->data(),
                                                              static_cast<ULONG>(digest->size()), 0));
}

struct SequentialFile::Handle
{
    std::unique_ptr<void, decltype(&CloseHandle)> file{nullptr, &CloseHandle};
};

SequentialFile::SequentialFile(const wxString& path) : m_handle(new Handle)
{
    // Without security attributes the handle is not inherited by the installer the
    // program starts; others may read the file meanwhile, but not change it.
    const HANDLE opened = CreateFileW(path.wc_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (opened != INVALID_HANDLE_VALUE)
        m_handle->file.reset(opened);
}

SequentialFile::~SequentialFile() = default;

bool SequentialFile::IsOpened() const
{
    return m_handle->file != nullptr;
}

bool SequentialFile::Read(void* buffer, size_t size, size_t* read)
{
    DWORD got = 0;
    const bool success = ReadFile(m_handle->file.get(), buffer, static_cast<DWORD>(size), &got, nullptr) != FALSE;
    *read = got;
    return success;
}
