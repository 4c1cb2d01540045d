#pragma once
// What every libcurl transfer of the installation service shares: one-time
// global set-up, proxy settings from the environment, RAII handles and the
// standard reason phrases (libcurl does not report them).

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

namespace internal::http {

// curl_global_init, once per process. Programs call it in main before any
// thread starts; calling it again (as every handle maker here does) is cheap.
void GlobalInit();

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// A fresh easy handle (after GlobalInit); null when libcurl cannot make one.
CurlPtr NewHandle();

// Appends one header line; keeps the list owned by `list`.
void AppendHeader(SlistPtr& list, const std::string& line);

// libcurl reads http_proxy, https_proxy and no_proxy (any case) itself but
// ignores an upper-case HTTP_PROXY; this adds it for http:// addresses, with
// the bypass list of no_proxy/NO_PROXY applied as well.
void ApplyProxyFromEnvironment(CURL* curl, std::string_view url);

// "Not Found" for 404; "" for a code without a standard text.
std::string_view StatusText(long code);

}  // namespace internal::http
