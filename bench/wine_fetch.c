/* The product's download peer under Wine: libcurl's easy interface with its defaults, as
   in curl's url2file example, writing the body to a file. The proxy comes from
   http_proxy, as libcurl reads it by default. BUFFER, when given, is the receive buffer
   size (CURLOPT_BUFFERSIZE), as the product sets it.
   Usage: wine_fetch URL FILE [BUFFER]   Exit status 0 when the whole body was written. */
#include <stdio.h>
#include <stdlib.h>

#include <curl/curl.h>

static size_t write_data(void* data, size_t size, size_t count, void* file)
{
    return fwrite(data, size, count, (FILE*)file);
}

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4)
    {
        fputs("usage: wine_fetch URL FILE [BUFFER]\n", stderr);
        return 2;
    }
    curl_global_init(CURL_GLOBAL_ALL);
    CURL* curl = curl_easy_init();
    FILE* file = fopen(argv[2], "wb");
    int status = 1;
    if (curl && file)
    {
        curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_data);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
        if (argc == 4)
            curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, atol(argv[3]));
        status = curl_easy_perform(curl) == CURLE_OK ? 0 : 1;
    }
    if (file && fclose(file) != 0)
        status = 1;
    curl_easy_cleanup(curl);
    curl_global_cleanup();
    return status;
}
