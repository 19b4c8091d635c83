// The hubs of the running cameras by camera and resolution name (the directory names of the
// storage tree), and the HTTP side of the live view: GET /live/<camera>/<resolution>.mp4.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"
#include "support/http/server.h"
#include "writer/internal/live/hub.h"

namespace writer::live {

class Directory {
 public:
  // A hub for a new session of the camera resolution; it replaces the hub of an earlier session,
  // whose viewers' streams end.
  std::shared_ptr<Hub> Open(HubConfig cfg);

  // The running hub of a request path, or nullptr: names are compared after percent-decoding,
  // and a name that decodes to a slash, or is no running camera's, finds nothing.
  std::shared_ptr<Hub> Find(std::string_view path);

  support::http::Response Serve(const support::http::Request& req);
  support::http::Route Route();

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Hub>> hubs_;  // guarded by mu_
};

// The camera and resolution of "/live/<camera>/<resolution>.mp4", percent-decoded; nullopt for
// any other path.
std::optional<std::pair<std::string, std::string>> LivePath(std::string_view path);

// Serves the directory's route (or what wraps it) and extra routes on address ("HOST:PORT") until
// the server is gone.
support::Result<std::unique_ptr<support::http::Server>> Listen(
    Directory& dir, std::string_view address,
    std::function<support::http::Route(support::http::Route)> wrap = nullptr,
    std::vector<support::http::Route> extra = {});

}  // namespace writer::live
