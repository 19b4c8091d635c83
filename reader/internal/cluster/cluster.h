// The recordings API for a whole cluster: each node records into its own tree and runs its own
// reader, and any node's /api/cameras and /api/recordings answer for all of them by asking the
// others (their advertised bases, read from etcd) with scope=local and merging the answers; each
// recorded range names the node that holds it. A request with scope=local is answered from this
// node's tree alone, so nodes never ask each other in a circle.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/etcd/store.h"
#include "support/http/server.h"

namespace reader::cluster {

struct Peer {
  std::string Name;
  std::string Base;  // http(s) base of the node's /api
};

// The cluster's live nodes as the writers register them, read again every few seconds.
class Members {
 public:
  Members(std::unique_ptr<support::etcd::Store> store, std::string self,
          std::chrono::milliseconds every = std::chrono::milliseconds(3000));
  ~Members();
  // Every live node but this one, as of the last read.
  std::vector<Peer> Others() const;

 private:
  void read();

  std::unique_ptr<support::etcd::Store> store_;
  const std::string self_;
  mutable std::mutex mu_;  // guards others_
  std::vector<Peer> others_;
  std::jthread refresh_;
};

// One node's answer: its name and the JSON it gave (null when it did not answer).
using Answer = std::pair<std::string, nlohmann::json>;

// Cameras of every node: resolutions joined by label, each camera with the nodes that hold it.
nlohmann::json MergeCameras(const std::vector<Answer>& answers);
// Recorded ranges of every node in time order, each with its node.
nlohmann::json MergeRecordings(const std::vector<Answer>& answers);

// The local routes, with /api/cameras and /api/recordings answering for the cluster.
std::vector<support::http::Route> Routes(std::vector<support::http::Route> local,
                                         std::function<std::vector<Peer>()> peers,
                                         std::string self);

}  // namespace reader::cluster
