/*
 * Checks a node's cluster flags, ticks its coordinator on a separate thread and links it with its
 * peers over HTTP. The status answer is the other half of the probe: one node writes the "etcd"
 * field and another reads it to learn whether that node reaches the store. The redirect wrapper
 * needs none of this state; it asks a callback who owns a path.
 */
#include "writer/internal/cluster/node.h"

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "support/http/client.h"

namespace writer::cluster {

namespace {

// Node names become etcd keys and metric values: plain characters only.
bool SafeNodeName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    // Bytes are compared with ASCII ranges, so a UTF-8 letter such as "é" fails whatever the
    // locale.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

support::Result<NodeOptions> MakeNodeOptions(std::string_view endpoints, std::string_view name,
                                             std::string_view advertise) {
  auto list = support::etcd::ParseEndpoints(endpoints);
  if (!list) return support::Fail(list.error());
  if (!SafeNodeName(name)) {
    return support::Fail("--node must be 1 to 64 letters, digits, '-', '_' or '.'");
  }
  if (!advertise.starts_with("http://") && !advertise.starts_with("https://")) {
    return support::Fail("--advertise must be an http(s) address");
  }
  NodeOptions o;
  o.Endpoints = std::move(*list);
  o.Name = std::string(name);
  o.Advertise = std::string(advertise);
  while (o.Advertise.ends_with('/')) o.Advertise.pop_back();
  return o;
}

bool HttpProbe::SeesStore(const Member& peer) {
  support::http::ClientRequest get;
  get.Url = peer.Advertise + "/cluster";
  get.Timeout = timeout_;
  get.MaxAnswer = 64 * 1024;
  auto answer = support::http::Fetch(get);
  if (!answer || answer->Status != 200) return false;
  // With exceptions off, a malformed body parses to a discarded value, which is no object and so
  // counts as not seeing the store.
  auto j = nlohmann::json::parse(answer->Body, nullptr, false);
  return j.is_object() && j.value("etcd", false) == true;
}

Node::Node(NodeOptions options, CameraControl& cameras, support::Clock& clock)
    : options_(std::move(options)),
      clock_(clock),
      store_(options_.Endpoints, std::chrono::milliseconds(2000)),
      probe_(std::chrono::milliseconds(1000)),
      coordinator_(
          store_, cameras, clock,
          [&] {
            // Reads the member options_, already initialised because it is declared first; the
            // constructor's parameter has been moved from by now.
            NodeSettings s = options_.Settings;
            s.Name = options_.Name;
            s.Advertise = options_.Advertise;
            return s;
          }(),
          &probe_),
      ticker_([this](std::stop_token stop) { run(stop); }) {}

Node::~Node() {
  // The ticker must end before Leave, or a later tick could claim cameras again. Leave runs here
  // in the body, while the store and the probe still exist.
  ticker_.request_stop();
  ticker_.join();
  coordinator_.Leave();
}

void Node::run(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    coordinator_.Tick();
    std::unique_lock lock(mu);
    // The predicate never holds, so the wait ends by timeout or by a stop request, which wakes it
    // at once and keeps the destructor from waiting out a full tick.
    cv.wait_for(lock, stop, options_.Tick, [] { return false; });
  }
}

support::http::Route RedirectElsewhere(
    support::http::Route route,
    std::function<std::optional<std::string>(std::string_view path)> ownerBase) {
  route.Handle = [inner = std::move(route.Handle),
                  ownerBase = std::move(ownerBase)](const support::http::Request& r) {
    auto res = inner(r);
    if (res.Status != 404) return res;
    auto base = ownerBase(r.Path());
    if (!base) return res;
    auto moved = support::http::Response::Text(307, "recorded by another node\n");
    moved.Headers.emplace_back("Location", *base + std::string(r.Path()));
    return moved;
  };
  return route;
}

support::http::Route Node::StatusRoute() {
  // The handler captures this, so the route must not be called once the node is destroyed.
  return {"GET", "/cluster", false, [this](const support::http::Request&) {
            nlohmann::json members = nlohmann::json::array();
            for (const auto& m : coordinator_.Members()) {
              members.push_back({{"name", m.Name}, {"advertise", m.Advertise}});
            }
            auto owned = coordinator_.Owned();
            nlohmann::json j = {{"node", options_.Name},
                                {"etcd", coordinator_.Reachable()},
                                {"owned", std::vector<std::string>(owned.begin(), owned.end())},
                                {"members", members}};
            return support::http::Response::Text(200, j.dump(), "application/json");
          }};
}

}  // namespace writer::cluster
