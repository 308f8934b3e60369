#pragma once
// Owners of libcurl's handles, and its process-wide initialisation, for the
// reader's fetches and the uploader's requests alike.
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <new>
#include <string>

struct EasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiCleanup {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyCleanup>;
using MultiPtr = std::unique_ptr<CURLM, MultiCleanup>;
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

// Before the first handle of the process is made.
inline void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Appends `line` to `headers`; on success the list grows in place and keeps its head.
inline void append_header(SlistPtr& headers, const std::string& line) {
  curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
  if (!grown) throw std::bad_alloc();
  if (!headers) headers.reset(grown);
}

// The options every signed request of ours sets: libcurl's reason into
// `error` (CURL_ERROR_SIZE bytes), the URL sent as signed, no signals, and
// the store's CA file when one is set.
inline void set_common_options(CURL* e, char* error, const std::string& ca_file) {
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error);
  // What is signed is what is sent; keys with "." or ".." segments are
  // refused before any request (check_s3_location).
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (!ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
}
