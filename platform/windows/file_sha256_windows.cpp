// SHA-256 through the system's own provider, and a file read at its own offsets through
// its handle.
#include "file_sha256.h"

#include <wx/msw/wrapwin.h>

#include <bcrypt.h>
#include <io.h>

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
} // namespace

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

SequentialFile::SequentialFile(const wxFile& file) : m_descriptor(file.fd())
{
}

bool SequentialFile::Read(void* buffer, size_t size, size_t* read)
{
    // The offset in the request: a synchronous handle reads there, whatever its position.
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(m_offset);
    at.OffsetHigh = static_cast<DWORD>(m_offset >> 32);
    DWORD got = 0;
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(m_descriptor));
    const bool success = ReadFile(handle, buffer, static_cast<DWORD>(size), &got, &at) != FALSE ||
                         GetLastError() == ERROR_HANDLE_EOF;
    *read = success ? got : 0;
    m_offset += *read;
    return success;
}
