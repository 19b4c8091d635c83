/*
 * Maps request paths to hubs and answers them over HTTP. A session registers its hub with Open; a
 * request goes through Serve and Find, which gets the two names from LivePath, and the hub's Watch
 * supplies the stream that becomes the response body. Sessions and requests share the map of hubs
 * under one mutex. An ended hub stays in the map until a lookup meets it or a new session takes
 * its place.
 */
#include "writer/internal/live/directory.h"

#include "support/io.h"

namespace writer::live {
namespace {

constexpr std::string_view kPrefix = "/live/";
constexpr std::string_view kSuffix = ".mp4";
// Viewers are few (the page, through its proxy); the cap keeps descriptors for cameras.
constexpr unsigned kMaxConnections = 256;

// Nothing for a bad escape, an empty name or one holding a slash or NUL.
std::optional<std::string> decodedName(std::string_view s) {
  // The checks run on the decoded text, so an escaped slash is caught too: "a%2Fb" becomes "a/b"
  // and is refused.
  auto out = support::PercentDecode(s);
  if (!out || out->empty() || out->find('/') != std::string::npos ||
      out->find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return std::move(*out);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> LivePath(std::string_view path) {
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix)) return std::nullopt;
  // The prefix holds no dot, so it can't overlap the suffix and the length can't wrap below zero;
  // "/live/.mp4" leaves an empty rest.
  std::string_view rest =
      path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto camera = decodedName(rest.substr(0, slash));
  auto resolution = decodedName(rest.substr(slash + 1));
  if (!camera || !resolution) return std::nullopt;
  return std::pair(std::move(*camera), std::move(*resolution));
}

std::shared_ptr<Hub> Directory::Open(HubConfig cfg) {
  // The key is copied out before cfg is moved into the hub.
  auto key = std::pair(cfg.Camera, cfg.Resolution);
  auto hub = std::make_shared<Hub>(std::move(cfg));
  std::shared_ptr<Hub> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(hubs_[key], hub);
  }
  // Ended outside mu_, so lookups don't wait while the old hub closes its viewers' streams.
  if (old) old->End();
  return hub;
}

std::shared_ptr<Hub> Directory::Find(std::string_view path) {
  auto names = LivePath(path);
  if (!names) return nullptr;
  std::lock_guard lock(mu_);
  auto it = hubs_.find(*names);
  if (it == hubs_.end()) return nullptr;
  if (it->second->Ended()) {
    hubs_.erase(it);
    return nullptr;
  }
  return it->second;
}

support::http::Response Directory::Serve(const support::http::Request& req) {
  auto hub = Find(req.Path());
  // The hub can end between Find and Watch; the null stream then gives the same 404.
  auto stream = hub ? hub->Watch() : nullptr;
  if (!stream) {
    support::http::Response r = support::http::Response::Text(404, "404 page not found\n");
    r.Headers.emplace_back("X-Content-Type-Options", "nosniff");
    return r;
  }
  support::http::Response r;
  r.Headers.emplace_back("Content-Type", "video/mp4");
  r.Headers.emplace_back("Cache-Control", "no-store");
  r.Body = std::move(stream);
  return r;
}

support::http::Route Directory::Route() {
  // The handler holds this, so the directory must outlive whatever serves the route.
  return {"GET", std::string(kPrefix), true,
          [this](const support::http::Request& req) { return Serve(req); }};
}

support::Result<std::unique_ptr<support::http::Server>> Listen(
    Directory& dir, std::string_view address,
    std::function<support::http::Route(support::http::Route)> wrap,
    std::vector<support::http::Route> extra) {
  auto where = support::http::ParseListenAddress(address);
  if (!where) return support::Fail(where.error());
  support::http::ListenerConfig cfg;
  cfg.Address = where->first;
  cfg.Port = where->second;
  cfg.MaxConnections = kMaxConnections;
  cfg.Routes.push_back(wrap ? wrap(dir.Route()) : dir.Route());
  for (auto& r : extra) cfg.Routes.push_back(std::move(r));
  return support::http::Server::Start({std::move(cfg)});
}

}  // namespace writer::live
