/*
 * Answers GET /metrics by gathering a registry, rendering it as text and gzip-compressing the body
 * when Accept-Encoding permits. Listen starts the HTTP server and wraps it in an Endpoint, so
 * answering doesn't depend on Serve. Serve handles no request itself: it sleeps until Stop sets a
 * flag that the two share under a mutex.
 */
#include "support/metrics/endpoint.h"

#include "support/io.h"

#include <zlib.h>

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "support/http/server.h"
#include "support/metrics/text_format.h"

namespace support::metrics {
namespace {

// Scrapers are few; the cap keeps a flood of connections from taking the descriptors that
// files and cameras need.
constexpr unsigned kMaxConnections = 64;

// A q parameter of 0 (0, 0.0, 0.000) refuses the coding; anything else accepts it.
bool refused(std::string_view params) {
  // The first q parameter decides. A value made only of zeros and dots refuses, so q=0.000 refuses
  // and q=0.001 accepts; an empty value or no q at all accepts.
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = support::TrimBlanks(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    std::string_view q = support::TrimBlanks(p.substr(2));
    return !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
  }
  return false;
}

http::Response scrape(const Registry& registry, const http::Request& req) {
  http::Response res =
      http::Response::Text(200, TextFormat(registry.Gather()), std::string(kTextContentType));
  // Sent with the plain answer too, so that caches keep the two forms apart.
  res.Headers.emplace_back("Vary", "Accept-Encoding");
  if (AcceptsGzip(req.Header("Accept-Encoding").value_or(""))) {
    // If compression fails, the plain text goes out without Content-Encoding and the scrape still
    // succeeds.
    if (auto z = Gzip(std::get<std::string>(res.Body))) {
      res.Body = std::move(*z);
      res.Headers.emplace_back("Content-Encoding", "gzip");
    }
  }
  return res;
}

}  // namespace

bool AcceptsGzip(std::string_view accept_encoding) {
  bool star = false;
  while (!accept_encoding.empty()) {
    size_t comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding =
        comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view coding = support::TrimBlanks(item.substr(0, semi));
    std::string_view params = semi == std::string_view::npos ? "" : item.substr(semi + 1);
    // A named gzip settles the answer wherever it stands, while * is only remembered: "*,
    // gzip;q=0" sets star to true, then returns false at gzip.
    if (support::EqualsNoCase(coding, "gzip")) return !refused(params);
    if (coding == "*") star = !refused(params);
  }
  return star;
}

Result<std::string> Gzip(std::string_view data) {
  z_stream z{};
  // 15 window bits plus 16 asks zlib for the gzip wrapper instead of the zlib one.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("gzip: deflateInit2 failed");
  }
  // deflateBound leaves room for the whole result, so one deflate call with Z_FINISH can end the
  // stream; resize then drops the unused tail.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail("gzip: deflate failed");
  return out;
}

struct Endpoint::Impl {
  std::unique_ptr<http::Server> Server;
  std::mutex Mu;
  std::condition_variable Stopped;
  bool Stopping = false;  // guarded by Mu
};

Endpoint::Endpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Endpoint::~Endpoint() = default;

int Endpoint::Port() const { return impl_->Server->Port(0); }

void Endpoint::Stop() {
  std::lock_guard lock(impl_->Mu);
  // Nothing clears the flag, so a Stop that comes before Serve still ends it.
  impl_->Stopping = true;
  impl_->Stopped.notify_all();
}

Result<std::unique_ptr<Endpoint>> Endpoint::Listen(const Registry& registry, int port) {
  http::ListenerConfig cfg;
  cfg.Port = port;  // every address
  cfg.MaxConnections = kMaxConnections;
  cfg.Routes.push_back({"GET", "/metrics", false,
                        [&registry](const http::Request& req) { return scrape(registry, req); }});
  auto server = http::Server::Start({std::move(cfg)});
  if (!server) return Fail(server.error());
  auto impl = std::make_unique<Impl>();
  impl->Server = std::move(*server);
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<Endpoint>(new Endpoint(std::move(impl)));
}

Status Endpoint::Serve() {
  std::unique_lock lock(impl_->Mu);
  impl_->Stopped.wait(lock, [&] { return impl_->Stopping; });
  return {};
}

Status ListenAndServe(const Registry& registry, int port) {
  auto endpoint = Endpoint::Listen(registry, port);
  if (!endpoint) return Fail(endpoint.error());
  // The endpoint stays local, so no caller can stop it and a successful Listen blocks here.
  return (*endpoint)->Serve();
}

}  // namespace support::metrics
