"""The KnownDLLs of the Windows versions the program runs on: Windows takes them from its
system folder only, never from a program's own folder (for a downloaded program, the
user's Downloads folder, which any web page can write to). Each list is the DLL names
under HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\KnownDLLs of that version
as installed (the WoW64 and DllDirectory entries left out); only a DLL on every list is
known everywhere."""

# Windows Vista SP2. DifxApi is left out: it is on 7's list but not known to be on Vista's,
# and a DLL counted as unknown is the safe side (it is planted, and refused as a static
# import).
KNOWN_DLLS_VISTA = {
    "advapi32.dll", "clbcatq.dll", "comdlg32.dll", "gdi32.dll", "iertutil.dll",
    "imagehlp.dll", "imm32.dll", "kernel32.dll", "lpk.dll", "msctf.dll", "msvcrt.dll",
    "normaliz.dll", "nsi.dll", "ole32.dll", "oleaut32.dll", "psapi.dll", "rpcrt4.dll",
    "setupapi.dll", "shell32.dll", "shlwapi.dll", "urlmon.dll", "user32.dll", "usp10.dll",
    "wininet.dll", "wldap32.dll", "ws2_32.dll",
}

# Windows 7 SP1: Vista's, DifxApi and SECHOST (new in 7).
KNOWN_DLLS_7 = KNOWN_DLLS_VISTA | {"difxapi.dll", "sechost.dll"}

# Windows 10: COMBASE, COML2, SHCORE and GDIPLUS joined the list since 7; the Internet
# Explorer DLLs, LPK and USP10 left it.
KNOWN_DLLS_10 = {
    "advapi32.dll", "clbcatq.dll", "combase.dll", "comdlg32.dll", "coml2.dll",
    "difxapi.dll", "gdi32.dll", "gdiplus.dll", "imagehlp.dll", "imm32.dll", "kernel32.dll",
    "msctf.dll", "msvcrt.dll", "normaliz.dll", "nsi.dll", "ole32.dll", "oleaut32.dll",
    "psapi.dll", "rpcrt4.dll", "sechost.dll", "setupapi.dll", "shcore.dll", "shell32.dll",
    "shlwapi.dll", "user32.dll", "wldap32.dll", "ws2_32.dll",
}

# Known on Vista, 7 and 10 alike: what the program may import statically.
KNOWN_DLLS = KNOWN_DLLS_VISTA & KNOWN_DLLS_7 & KNOWN_DLLS_10
