#pragma once
// Owners of libcurl handles (FreeWith, in common/handles.h); for rooms that link libcurl.

#include <curl/curl.h>

#include <memory>

#include "common/handles.h"

namespace zelkor {

using CurlEasyPtr = std::unique_ptr<CURL, FreeWith<curl_easy_cleanup>>;
using CurlSlistPtr = std::unique_ptr<curl_slist, FreeWith<curl_slist_free_all>>;

}  // namespace zelkor
