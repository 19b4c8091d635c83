// A writer's place in a cluster: the coordinator on etcd, ticked by a task of its own once a
// second, a probe of the other nodes over HTTP, and the "/cluster" answer the others probe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/clock.h"
#include "support/error.h"
#include "support/etcd/etcd_store.h"
#include "support/http/server.h"
#include "writer/internal/cluster/coordinator.h"

namespace writer::cluster {

struct NodeOptions {
  std::vector<std::string> Endpoints;  // etcd client addresses
  std::string Name;
  std::string Advertise;  // http(s) base of this node's /live, /api and /cluster
  std::chrono::milliseconds Tick{1000};
  NodeSettings Settings;  // Name and Advertise are taken from above
};

// Checks the cluster flags: the endpoints parse, a node name is given (a safe key part) and the
// advertised address is an http(s) base.
support::Result<NodeOptions> MakeNodeOptions(std::string_view endpoints, std::string_view name,
                                             std::string_view advertise);

// Asks "<advertise>/cluster" of a peer; a peer that does not answer within the timeout sees
// nothing.
class HttpProbe : public PeerProbe {
 public:
  explicit HttpProbe(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  bool SeesStore(const Member& peer) override;

 private:
  const std::chrono::milliseconds timeout_;
};

// route, except that what it does not find (404) is sent on (307) to the base ownerBase gives for
// the request's path, if any: the node that records the camera.
support::http::Route RedirectElsewhere(
    support::http::Route route,
    std::function<std::optional<std::string>(std::string_view path)> ownerBase);

class Node {
 public:
  Node(NodeOptions options, CameraControl& cameras, support::Clock& clock);
  // Stops the ticking task, then leaves: the cameras stop and the others take them at once.
  ~Node();

  void SetCameras(std::vector<std::string> labels) { coordinator_.SetCameras(std::move(labels)); }
  Coordinator& Coord() { return coordinator_; }
  // GET /cluster: {"node": ..., "etcd": bool, "owned": [...], "members": [{"name", "advertise"}]}
  support::http::Route StatusRoute();

 private:
  void run(std::stop_token stop);

  const NodeOptions options_;
  support::Clock& clock_;
  support::etcd::EtcdStore store_;
  HttpProbe probe_;
  Coordinator coordinator_;
  std::jthread ticker_;
};

}  // namespace writer::cluster
