// The HTTP endpoint that answers scrapes: "/metrics" gives the registry in the text format,
// gzip-compressed when the request allows it; every other path gets a plain 404.
#pragma once

#include <memory>
#include <string>

#include "support/error.h"
#include "support/metrics/registry.h"

namespace support::metrics {

// Whether an Accept-Encoding value lets the answer be gzip-compressed (RFC 9110 12.5.3).
bool AcceptsGzip(std::string_view accept_encoding);

// gzip member (RFC 1952) holding data.
Result<std::string> Gzip(std::string_view data);

class Endpoint {
 public:
  // Binds every local address (IPv6 and IPv4 where the host has both) at port; port 0 lets
  // the system choose one. The registry must outlive the endpoint.
  static Result<std::unique_ptr<Endpoint>> Listen(const Registry& registry, int port);
  ~Endpoint();  // Serve must have returned

  int Port() const;

  // Blocks until Stop(); requests are answered from Listen on, by the HTTP server's own thread.
  Status Serve();
  // Ends Serve() from another task; safe before Serve() has started.
  void Stop();

 private:
  struct Impl;
  explicit Endpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Listen then Serve: the body of a metrics task, which returns only with the error.
Status ListenAndServe(const Registry& registry, int port);

}  // namespace support::metrics
