// A small blocking HTTP client on libcurl for asking peers (other nodes, etcd): one request, a
// time limit over all of it, a bound on the answer, and no redirects or protocols beyond
// http(s). Never for a task that must not wait.
#pragma once

#include <chrono>
#include <string>

#include "support/error.h"

namespace support::http {

struct ClientAnswer {
  long Status = 0;
  std::string Body;
};

struct ClientRequest {
  std::string Url;
  std::string Post;  // sent as a POST with this JSON body when not empty
  bool PostJson = false;
  std::chrono::milliseconds Timeout{2000};
  size_t MaxAnswer = 8 << 20;
};

// An error only when no answer came (connection, time limit, an answer over the bound).
Result<ClientAnswer> Fetch(const ClientRequest& request);

}  // namespace support::http
