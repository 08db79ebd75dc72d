// Owners of libcurl's C handles, for the engine and for a publisher's check that asks
// libcurl something of its own: an easy handle and a string list, freed with the scope.
#pragma once

#include <curl/curl.h>

#include <memory>

struct CurlHandleDeleter
{
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlHandleDeleter>;

struct CurlListDeleter
{
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;
