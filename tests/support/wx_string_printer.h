// Lets GoogleTest print the toolkit's strings in failure messages where the toolkit is
// built without its standard-stream operators (the Windows build leaves them out for
// size); elsewhere the toolkit's own operator is used.
#pragma once

#include <wx/string.h>

#include <ostream>

#if !wxUSE_STD_IOSTREAM
inline std::ostream& operator<<(std::ostream& out, const wxString& text)
{
    return out << text.utf8_str().data();
}
#endif
