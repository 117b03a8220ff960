// libcurl, loaded on first use rather than linked.
//
// Linking libcurl makes every start of the program load it and its thirty-odd dependencies
// (TLS, Kerberos, LDAP, SSH, compression), which is most of the start-up time of runs that never
// speak HTTP. The program calls libcurl only through the table below, filled from the shared
// library the first time it is asked for; libcurl's global initialisation runs then, once.
#pragma once

#include <curl/curl.h>

namespace http::internal {

struct CurlLibrary {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_free) free;
};

// The loaded library. Thread-safe; the first call loads it and runs curl_global_init. Throws
// http::Error when the library or one of its functions cannot be found; a later call tries again.
const CurlLibrary& curl();

}  // namespace http::internal
