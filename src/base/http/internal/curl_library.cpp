/*
 * Fills the table of libcurl functions from the shared library. curl() hands out the table, and
 * its first call runs load(), which opens the library, looks up each function by name and runs the
 * global initialisation before anyone can use the table. A failure at any step throws through
 * fail().
 */
#include "base/http/internal/curl_library.hpp"

#include <string>

#include <dlfcn.h>

#include "base/http/error.hpp"

namespace http::internal {
namespace {

// The soname of the libcurl ABI the headers describe.
constexpr const char* kLibraryName = "libcurl.so.4";

[[noreturn]] void fail(const std::string& what) {
  throw Error(ErrorKind::kInvalidRequest, "the HTTP library could not be loaded: " + what);
}

// The slot's type comes from the table, but nothing checks that the symbol's name belongs to it: a
// wrong pairing compiles and calls the wrong function.
template <class F>
void bind(void* handle, F& slot, const char* symbol) {
  void* address = dlsym(handle, symbol);
  if (address == nullptr) fail(std::string(kLibraryName) + " has no " + symbol);
  slot = reinterpret_cast<F>(address);
}

CurlLibrary load() {
  // Never closed: libcurl keeps global state until the process ends.
  void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror() clears its message when read, so it is read once and kept.
    const char* why = dlerror();
    fail(why != nullptr ? why : kLibraryName);
  }
  // A member added to CurlLibrary needs its own bind line here, or it stays null.
  CurlLibrary lib{};
  bind(handle, lib.easy_init, "curl_easy_init");
  bind(handle, lib.easy_cleanup, "curl_easy_cleanup");
  bind(handle, lib.easy_setopt, "curl_easy_setopt");
  bind(handle, lib.easy_getinfo, "curl_easy_getinfo");
  bind(handle, lib.easy_pause, "curl_easy_pause");
  bind(handle, lib.easy_strerror, "curl_easy_strerror");
  bind(handle, lib.multi_init, "curl_multi_init");
  bind(handle, lib.multi_cleanup, "curl_multi_cleanup");
  bind(handle, lib.multi_add_handle, "curl_multi_add_handle");
  bind(handle, lib.multi_remove_handle, "curl_multi_remove_handle");
  bind(handle, lib.multi_perform, "curl_multi_perform");
  bind(handle, lib.multi_poll, "curl_multi_poll");
  bind(handle, lib.multi_wakeup, "curl_multi_wakeup");
  bind(handle, lib.multi_info_read, "curl_multi_info_read");
  bind(handle, lib.slist_append, "curl_slist_append");
  bind(handle, lib.slist_free_all, "curl_slist_free_all");
  bind(handle, lib.url, "curl_url");
  bind(handle, lib.url_cleanup, "curl_url_cleanup");
  bind(handle, lib.url_get, "curl_url_get");
  bind(handle, lib.url_set, "curl_url_set");
  bind(handle, lib.free, "curl_free");
  decltype(&::curl_global_init) global_init = nullptr;
  bind(handle, global_init, "curl_global_init");
  if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fail("curl_global_init failed");
  return lib;
}

}  // namespace

const CurlLibrary& curl() {
  static const CurlLibrary library = load();
  return library;
}

}  // namespace http::internal
