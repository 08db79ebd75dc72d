// The code-signature check on Windows: the system's Authenticode verification
// (WinVerifyTrust) of the open file through its handle.
#include "code_signature.h"

#include <wx/msw/wrapwin.h>

#include <io.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <memory>

namespace
{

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

SignatureFault FaultOf(LONG status)
{
    switch (status)
    {
    case ERROR_SUCCESS:
        return SignatureFault::None;
    case TRUST_E_NOSIGNATURE:
        return SignatureFault::NotSigned;
    case TRUST_E_BAD_DIGEST:
    case CRYPT_E_BAD_MSG:
    case NTE_BAD_SIGNATURE:
        return SignatureFault::BadSignature;
    case CERT_E_EXPIRED:
        return SignatureFault::ExpiredWithoutTimestamp;
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
        return SignatureFault::UntrustedRoot;
    default:
        return SignatureFault::Other;
    }
}

} // namespace

SignatureFault PlatformCheckCodeSignature(const wxFile& file, const wxString& name,
                                          std::vector<std::string>* signerChain)
{
    if (!file.IsOpened())
        return SignatureFault::Unreadable;
    const std::wstring wideName = name.ToStdWstring();

    // The handle is what is verified; the name is only asked for beside it.
    WINTRUST_FILE_INFO fileInfo = {};
    fileInfo.cbStruct = sizeof fileInfo;
    fileInfo.pcwszFilePath = wideName.c_str();
    fileInfo.hFile = reinterpret_cast<HANDLE>(_get_osfhandle(file.fd()));

    // Everything not set here keeps the Authenticode policy provider's defaults.
    WINTRUST_DATA data = {};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    data.dwStateAction = WTD_STATEACTION_VERIFY;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    SignatureFault fault = FaultOf(status);
    if (fault == SignatureFault::None && signerChain != nullptr && !CopySignerChain(data.hWVTStateData, signerChain))
        fault = SignatureFault::Other;

    // The verify step keeps state until it is closed, whatever its answer.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return fault;
}
