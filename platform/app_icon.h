// The application icon set "desktop-icons", at the system's standard icon size.
// On Windows it is the executable's icon resource; elsewhere the same .ico is built
// into the executable. A missing or unreadable icon gives an icon that is not IsOk().
#pragma once

#include <wx/icon.h>

wxIcon LoadApplicationIcon();
