#include "app_icon.h"

#include <wx/iconbndl.h>
#include <wx/image.h>
#include <wx/imagbmp.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/settings.h>

#include <cstddef>

// The bytes of resources/desktop-icons.ico, embedded at build time.
extern const unsigned char kDesktopIcons[];
extern const std::size_t kDesktopIconsSize;

wxIcon LoadApplicationIcon()
{
    if (!wxImage::FindHandler(wxBITMAP_TYPE_ICO))
        wxImage::AddHandler(new wxICOHandler);
    wxLogNull quiet; // a missing icon is not an error
    wxMemoryInputStream stream(kDesktopIcons, kDesktopIconsSize);
    const wxIconBundle icons(stream, wxBITMAP_TYPE_ICO);
    int size = wxSystemSettings::GetMetric(wxSYS_ICON_X);
    if (size <= 0)
        size = 32;
    return icons.GetIcon(wxSize(size, size), wxIconBundle::FALLBACK_NEAREST_LARGER);
}
