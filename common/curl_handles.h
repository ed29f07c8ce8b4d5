#pragma once
// Owners of libcurl handles (FreeWith, in common/handles.h); for rooms that link libcurl.

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "common/handles.h"

namespace zelkor {

using CurlEasyPtr = std::unique_ptr<CURL, FreeWith<curl_easy_cleanup>>;
using CurlSlistPtr = std::unique_ptr<curl_slist, FreeWith<curl_slist_free_all>>;

// A new easy handle (empty on failure). libcurl takes a busy-wait lock in curl_easy_init: a
// thread descheduled while it holds that lock keeps every other thread making a handle spinning
// for a whole time slice, which fifty workers starting checks at once turn into a convoy. Our
// own mutex, which sleeps, lets one thread at a time into it.
inline CurlEasyPtr new_curl_easy() {
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);
  return CurlEasyPtr(curl_easy_init());
}

}  // namespace zelkor
