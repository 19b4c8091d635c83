/*
 * Performs one blocking HTTP request with libcurl. Fetch sets up a fresh handle, the transfer
 * hands the body piece by piece to Collect, which appends it to the answer, and the status is read
 * once the transfer has succeeded. A failed transfer returns libcurl's error text and drops what
 * was received.
 */
#include "support/http/client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace support::http {

namespace {

struct Sink {
  std::string* Out;
  size_t Max;
};

size_t Collect(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (sink->Out->size() + n > sink->Max) return 0;  // curl then fails the transfer
  sink->Out->append(data, n);
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<ClientAnswer> Fetch(const ClientRequest& request) {
  static std::once_flag once;
  // Global setup has to come before the first handle and run once, even when several threads call
  // Fetch together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Fail("curl_easy_init failed");
  CURL* c = curl.get();
  ClientAnswer answer;
  Sink sink{&answer.Body, request.MaxAnswer};
  std::unique_ptr<curl_slist, ListDeleter> headers;
  curl_easy_setopt(c, CURLOPT_URL, request.Url.c_str());
  // PostJson makes a request with an empty body a POST too; with neither set, libcurl sends a GET.
  if (!request.Post.empty() || request.PostJson) {
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    // libcurl does not copy the body; request keeps it alive until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.Post.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.Post.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.Timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.Timeout.count()));
  // Keeps libcurl from using signals for its time limits, which would disturb a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return Fail(curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.Status);
  return answer;
}

}  // namespace support::http
