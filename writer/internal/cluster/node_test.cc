/*
 * Runs real nodes against an etcd started for the test, with loopback HTTP servers for their
 * status answers. Each host joins a server, a set of fake cameras and a node; the node's thread
 * starts and stops cameras while the test polls the counts until they settle. A table of flag
 * values covers the option checks without any node.
 */
#include "writer/internal/cluster/node.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "support/etcd/etcd_testing.h"

namespace writer::cluster {
namespace {

using namespace std::chrono_literals;
using support::etcd::EtcdCluster;

// Counts as storing from the moment of Start, with no delay. The mutex is needed because the
// node's ticking thread changes the map while the test thread reads it.
class Cameras : public CameraControl {
 public:
  void Start(const std::string& label) override {
    std::lock_guard lock(mu_);
    running_[label] = true;
  }
  void Stop(const std::string& label) override {
    std::lock_guard lock(mu_);
    running_[label] = false;
  }
  bool Storing(const std::string& label) const override {
    std::lock_guard lock(mu_);
    auto it = running_.find(label);
    return it != running_.end() && it->second;
  }
  int Running() const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [l, r] : running_) n += r;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, bool> running_;
};

// A node with its /cluster answer served on a loopback port, as the writer serves it.
struct Host {
  Host(const std::string& name, const std::string& endpoints) {
    // The server comes before the node: port 0 lets the system pick a port, and the node's
    // advertised address needs the number picked.
    auto server = support::http::Server::Start(
        {{.Address = "127.0.0.1", .Port = 0, .Routes = {{"GET", "/cluster", false, [this](auto& r) {
                                                           return route(r);
                                                         }}}}});
    EXPECT_TRUE(server);
    Server = std::move(*server);
    auto o =
        MakeNodeOptions(endpoints, name, "http://127.0.0.1:" + std::to_string(Server->Port(0)));
    EXPECT_TRUE(o) << o.error().Text();
    // Short times keep the test quick: a 2 s lease spans four renewals of 500 ms, each about five
    // ticks long.
    o->Tick = 100ms;
    o->Settings.Ttl = 2s;
    o->Settings.Renew = 500ms;
    Advertise = o->Advertise;
    N = std::make_unique<Node>(*o, Cams, support::SystemClock());
    Route = N->StatusRoute();
  }
  support::http::Response route(const support::http::Request& r) {
    std::lock_guard lock(mu);
    // Until the node exists there is no handler, and the 503 makes a probing peer count this host
    // as not seeing the store.
    return Route.Handle ? Route.Handle(r) : support::http::Response::Text(503, "");
  }
  ~Host() {
    {
      // Taking the lock waits for a request still inside the handler, which uses the node; later
      // requests find no handler and get 503, so the node can then go.
      std::lock_guard lock(mu);
      Route = {};
    }
    Server.reset();
    N.reset();
  }
  std::mutex mu;
  support::http::Route Route;
  std::unique_ptr<support::http::Server> Server;
  std::string Advertise;
  Cameras Cams;
  std::unique_ptr<Node> N;
};

// Polls every 50 ms and checks once more after the limit, so a condition that came true during the
// last sleep still counts.
template <typename F>
bool Within(std::chrono::milliseconds limit, F done) {
  for (auto end = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

TEST(Node, TwoNodesShareTheCamerasAndAnswerProbes) {
  auto etcd = EtcdCluster::Start(1);
  ASSERT_TRUE(etcd) << etcd.error().Text();
  std::vector<std::string> labels{"gate", "yard", "porch", "garage", "hall", "roof"};
  Host a("a", (*etcd)->EndpointList()), b("b", (*etcd)->EndpointList());
  a.N->SetCameras(labels);
  b.N->SetCameras(labels);
  ASSERT_TRUE(Within(10s, [&] {
    return a.Cams.Running() + b.Cams.Running() == 6 &&
           a.N->Coord().Owned().size() + b.N->Coord().Owned().size() == 6;
  }));
  // The split follows from hashing node names and labels, so renaming either could give one node
  // all six cameras and fail these checks.
  EXPECT_GT(a.Cams.Running(), 0);
  EXPECT_GT(b.Cams.Running(), 0);

  HttpProbe probe(1s);
  EXPECT_TRUE(probe.SeesStore({"b", b.Advertise}));
  EXPECT_FALSE(probe.SeesStore({"x", "http://127.0.0.1:1"}));

  // b leaves: a records everything at once.
  b.N.reset();
  EXPECT_TRUE(Within(5s, [&] { return a.Cams.Running() == 6; }));
}

TEST(Node, Options) {
  EXPECT_TRUE(MakeNodeOptions("http://127.0.0.1:2379", "node-1.a_b", "http://10.0.0.1:8080/"));
  // Each row spoils one argument: no endpoints, an empty name, a slash or a newline in the name,
  // an address without a scheme.
  struct Bad {
    const char *endpoints, *node, *advertise;
  } bad[] = {{"", "n", "http://x"},
             {"http://e", "", "http://x"},
             {"http://e", "a/b", "http://x"},
             {"http://e", "n\n", "http://x"},
             {"http://e", "n", "x:8080"}};
  for (const auto& b : bad)
    EXPECT_FALSE(MakeNodeOptions(b.endpoints, b.node, b.advertise)) << b.node;
}

}  // namespace
}  // namespace writer::cluster
