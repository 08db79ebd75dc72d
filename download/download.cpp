#include "download.h"
// placeholder: implemented by its issue
bool DownloadToFile(const wxString&, const wxString&, curl_progress_callback, void*) { return false; }
