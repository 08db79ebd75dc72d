// libFuzzer target for reading the manifest: any bytes arrive as "wininstall.xml",
// are loaded as the run sequence loads them and go through the lookups, the pinned
// digest included.
// A crash, a sanitizer report or a manifest file left behind is a fault.
#include "installer_trust.h"
#include "manifest.h"

#include <wx/filefn.h>
#include <wx/init.h>
#include <wx/log.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace
{

std::string g_folder;
std::string g_path;

struct FileClose
{
    void operator()(std::FILE* file) const { std::fclose(file); }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static wxInitializer toolkit;
    // Parse errors are the normal case here; logging each would only slow the run.
    static wxLogNull quiet;
    g_folder = "/tmp/fuzz-manifest-XXXXXX";
    if (!toolkit.IsOk() || !mkdtemp(&g_folder[0]))
        std::abort();
    g_path = g_folder + "/wininstall.xml";
    // Every input's file is deleted by the load, so only the empty folder remains.
    std::atexit([] { rmdir(g_folder.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    {
        std::unique_ptr<std::FILE, FileClose> file(std::fopen(g_path.c_str(), "wb"));
        if (!file || (size > 0 && std::fwrite(data, 1, size, file.get()) != size))
            std::abort();
    }
    const wxString path = wxString::FromUTF8(g_path);
    wxXmlDocument document;
    const bool readable = LoadManifest(path, document);
    if (wxFileExists(path))
        std::abort();

    wxXmlNode* root = readable ? document.GetRoot() : nullptr;
    wxString address, error;
    FindInstallerAddress(root, &address);
    ProductDisplayName(root);
    FindErrorText(root, &error);
    std::optional<Sha256Digest> pin;
    ReadPinnedDigest(root, &pin);
    return 0;
}
