#include "app_icon.h"

#include <wx/log.h>
#include <wx/settings.h>

wxIcon LoadApplicationIcon()
{
    wxLogNull quiet; // a missing icon resource is not an error
    return wxIcon("desktop-icons", wxBITMAP_TYPE_ICO_RESOURCE,
                  wxSystemSettings::GetMetric(wxSYS_ICON_X),
                  wxSystemSettings::GetMetric(wxSYS_ICON_Y));
}
