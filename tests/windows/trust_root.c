/* Adds a certificate (DER file) to the machine's ROOT store, so that it is a trusted
   root for code signing. Used only inside a test's own Wine prefix.
   Usage: trust_root CERT.der   Exit status 0 when the certificate is in the store. */
#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2)
    {
        fputs("usage: trust_root CERT.der\n", stderr);
        return 2;
    }
    HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
    {
        fprintf(stderr, "cannot open %ls (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    BYTE der[16384];
    DWORD size = 0;
    const BOOL read = ReadFile(file, der, sizeof der, &size, NULL);
    CloseHandle(file);
    if (!read || size == 0 || size == sizeof der)
    {
        fprintf(stderr, "cannot read %ls\n", argv[1]);
        return 1;
    }
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
    if (!store)
    {
        fprintf(stderr, "cannot open the ROOT store (error %lu)\n", GetLastError());
        return 1;
    }
    const BOOL added = CertAddEncodedCertificateToStore(
        store, X509_ASN_ENCODING, der, size, CERT_STORE_ADD_REPLACE_EXISTING, NULL);
    const DWORD error = GetLastError();
    CertCloseStore(store, 0);
    if (!added)
    {
        fprintf(stderr, "cannot add the certificate (error %lu)\n", error);
        return 1;
    }
    return 0;
}
