// Downloads one URL into one local file through libcurl, blocking the calling thread
// until the transfer has ended. Only HTTP and HTTPS are spoken, redirects included.
// A failed download never leaves a file at the output path. The engine shows nothing:
// progress reaches the caller only through the progress function it passes in.
#pragma once

#include <curl/curl.h>
#include <wx/string.h>

// progressFunction may be null (libcurl then prints its own meter to standard error);
// progressContext is handed to it on every call. While libcurl receives a redirect that
// it will follow, the function is told a total of 0.
bool DownloadToFile(const wxString& url, const wxString& outputPath,
                    curl_progress_callback progressFunction, void* progressContext);
