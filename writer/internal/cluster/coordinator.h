// Cluster membership and camera ownership over a Store (etcd in production).
//
// Each node holds a lease and registers "<prefix>nodes/<node>" = its advertised address under it.
// A camera is owned through "<prefix>owners/<label>" = node, created under the owner's lease only
// when absent, so at most one node owns a camera at a time and a dead node's cameras come free
// when its lease expires. The wanted owner of a camera is its rendezvous-hash winner over the
// live nodes.
//
// Moving a camera to a live wanted owner is make-before-break: shortly before a minute boundary
// the wanted node starts recording beside the owner, and once it stores it announces
// "<prefix>takeover/<label>" = itself (under its own lease). The owner stops at the next boundary
// and deletes its key; the wanted node then creates it. A node that cannot renew its lease stops
// every camera it owns before the lease could have expired at the store (the local deadline is
// counted from before the last successful renewal was sent) unless no peer it can reach sees the
// store either, so two nodes never record one camera for longer than the lease; it takes no new
// camera while it cannot renew.
//
// Nothing here runs on the recording path: Tick() is called by a task of its own and only starts
// and stops cameras through CameraControl.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/clock.h"
#include "support/etcd/store.h"
#include "support/metrics/gauge.h"
#include "support/metrics/registry.h"

namespace writer::cluster {

using support::etcd::Store;

// How the coordinator starts and stops the writer's cameras, by label.
class CameraControl {
 public:
  virtual ~CameraControl() = default;
  // Starts recording the camera; nothing when it already runs.
  virtual void Start(const std::string& label) = 0;
  // Stops it, its current file closed cleanly; nothing when it does not run.
  virtual void Stop(const std::string& label) = 0;
  // Whether the camera has stored an access unit since its last Start.
  virtual bool Storing(const std::string& label) const = 0;
};

// Asks another node whether it reaches the store. Used only once our lease may have expired: if
// no peer we can reach does, the store is down for everyone (a stopped etcd expires no lease and
// lets nobody take our cameras), so we keep recording instead of dropping every camera for the
// length of the outage.
class PeerProbe {
 public:
  virtual ~PeerProbe() = default;
  // True only when the peer answered that it reaches the store.
  virtual bool SeesStore(const struct Member& peer) = 0;
};

struct NodeSettings {
  std::string Name;       // unique per host
  std::string Advertise;  // the node's /live and /api base address for the others
  std::string Prefix = "/orv/";
  std::chrono::seconds Ttl{10};
  std::chrono::milliseconds Renew{3000};
  // How long before a minute boundary a wanted node starts recording beside the owner.
  std::chrono::milliseconds Lead{3000};
  std::chrono::seconds Period{60};
  // A node that has just registered waits this long before it claims free cameras, so that nodes
  // started together see each other first instead of the first one taking everything.
  std::chrono::milliseconds Settle{1000};
};

struct Member {
  std::string Name;
  std::string Advertise;
};

class Coordinator {
 public:
  // probe may be null: then a node that cannot renew stops its cameras at the lease's deadline.
  Coordinator(Store& store, CameraControl& cameras, support::Clock& clock, NodeSettings settings,
              PeerProbe* probe = nullptr);

  // The labels of the cameras file; called at start and on every reload.
  void SetCameras(std::vector<std::string> labels);
  // One round: lease, membership, ownership. Blocks only on the store's requests.
  void Tick();
  // Stops every camera and gives the lease back, so others take the cameras at once.
  void Leave();

  // As of the end of the last round; never waits for a round under way.
  std::set<std::string> Owned() const;
  std::vector<Member> Members() const;
  bool Reachable() const;
  // The advertised base of the live node that owns label, when another node does.
  std::optional<std::string> OwnerElsewhere(const std::string& label) const;

  // Node metrics: cameras owned and configured, ownership changes, lease renewal failures, store
  // reachable, live nodes.
  const support::metrics::Collector& Metrics() const { return metrics_; }

 private:
  struct Camera {
    bool Running = false;  // started by us
    bool Owned = false;
    bool Announced = false;                              // our takeover key is written
    std::optional<support::Clock::TimePoint> ReleaseAt;  // owner: stop at this boundary
  };
  std::map<std::string, std::string> owners_;  // as last read
  struct Snapshot {
    std::vector<std::string> Nodes;
    std::map<std::string, std::string> Owners;
    std::map<std::string, std::string> Takeovers;
  };

  void tick();
  bool keepLease();
  bool peerSeesStore();
  std::optional<Snapshot> read();
  void settle(const std::string& label, const std::string& wanted, const Snapshot& s);
  void own(const std::string& label, Camera& cam);
  void release(const std::string& label, Camera& cam);
  void stop(const std::string& label, Camera& cam);
  void stopAll();
  support::Clock::TimePoint nextBoundary(support::Clock::TimePoint t) const;
  std::string key(const char* kind, const std::string& name) const;
  void publish();  // copies what the readers see; under mu_

  Store& store_;
  CameraControl& cameras_;
  support::Clock& clock_;
  const NodeSettings settings_;
  PeerProbe* const probe_;

  mutable std::mutex mu_;  // guards every member below; Tick and the readers' calls may overlap
  std::vector<std::string> labels_;
  std::map<std::string, Camera> cams_;
  std::vector<Member> members_;
  int64_t lease_ = 0;
  support::Clock::MonoPoint renewed_{};  // when the last successful renewal was sent
  support::Clock::MonoPoint registered_{};
  bool reachable_ = false;

  struct Status {
    std::set<std::string> Owned;
    std::map<std::string, std::string> Owners;  // label -> node, every node's
    std::vector<Member> Members;
    bool Reachable = false;
  };
  mutable std::mutex statusMu_;  // guards status_ alone, so readers never wait on the store
  Status status_;

  class Gauges : public support::metrics::Collector {
   public:
    support::metrics::Gauge Owned{"orv_cluster_cameras_owned", "Cameras this node owns"};
    support::metrics::Gauge Changes{"orv_cluster_ownership_changes_total",
                                    "Cameras this node took or gave up",
                                    support::metrics::MetricType::kCounter};
    support::metrics::Gauge RenewFailures{"orv_cluster_lease_renew_failures_total",
                                          "Lease renewals or grants that failed",
                                          support::metrics::MetricType::kCounter};
    support::metrics::Gauge Reachable{"orv_cluster_etcd_reachable",
                                      "1 when the last request to etcd was answered"};
    support::metrics::Gauge Nodes{"orv_cluster_nodes", "Live nodes as last read from etcd"};
    support::metrics::Gauge Configured{"orv_cluster_cameras_configured",
                                       "Cameras of this node's cameras file"};
    std::vector<support::metrics::MetricFamily> Collect() const override;
  } metrics_;
};

}  // namespace writer::cluster
