// Three writers on a three-member etcd cluster on loopback, twelve cameras of GStreamer's RTSP
// server, and what the cluster promises, measured once a second from the nodes' /cluster answers
// and their storage trees:
//   steady: every camera stored by exactly one node;
//   a fourth node added: how many cameras move, their overlap and gap;
//   kill -9 of a node: how long until its cameras are stored again elsewhere;
//   etcd stopped for 60 s: the longest time a camera went unstored; ownership whole after.
// Usage: ORV_SOURCE_DIR=<source tree> cluster_bench <writer binary>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/etcd/etcd_testing.h"
#include "support/http/client.h"
#include "support/testing/subprocess.h"
#include "tests/support/test_camera.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::test::Subprocess;

constexpr int kCameras = 12;

struct Node {
  std::string Name, Home;
  int HttpPort = 0;
  std::optional<Subprocess> Process;
  std::map<std::string, uintmax_t> LastSize;
  std::map<std::string, Clock::time_point> LastGrowth;

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(HttpPort); }
  std::set<std::string> Owned() const {
    support::http::ClientRequest get;
    get.Url = Base() + "/cluster";
    get.Timeout = 1s;
    auto a = support::http::Fetch(get);
    if (!a || a->Status != 200) return {};
    auto j = nlohmann::json::parse(a->Body, nullptr, false);
    if (!j.is_object() || !j["owned"].is_array()) return {};
    return j["owned"].get<std::set<std::string>>();
  }
  uintmax_t Stored(const std::string& dir) const {
    uintmax_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(Home + "/storage/data/" + dir, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".tavex") n += it->file_size(ec);
    }
    return n;
  }
  // Whether the camera's files grew within the last two seconds (the disk queue writes a
  // batch at least once a second).
  bool Storing(const std::string& dir, Clock::time_point now) {
    uintmax_t s = Process ? Stored(dir) : LastSize[dir];
    if (s > LastSize[dir]) LastGrowth[dir] = now;
    LastSize[dir] = s;
    auto g = LastGrowth.find(dir);
    return Process && g != LastGrowth.end() && now - g->second <= 2s;
  }
};

struct Bench {
  std::unique_ptr<support::etcd::EtcdCluster> Etcd;
  std::unique_ptr<tests::TestCamera> Camera;
  std::string Dir, Bin;
  std::vector<std::unique_ptr<Node>> Nodes;

  std::string CameraDir(int i) const { return "cam-" + std::to_string(i); }

  void Add(const std::string& name) {
    auto n = std::make_unique<Node>();
    n->Name = name;
    n->Home = Dir + "/" + name;
    fs::create_directories(n->Home);
    n->HttpPort = support::test::FreePort();
    Subprocess::Options run;
    run.Argv = {Bin,
                "--cameras",
                Dir + "/cameras.yaml",
                "--metrics-port",
                std::to_string(support::test::FreePort()),
                "--http-listen",
                "127.0.0.1:" + std::to_string(n->HttpPort),
                "--cluster",
                Etcd->EndpointList(),
                "--node",
                name,
                "--advertise",
                n->Base()};
    run.Env = {{"HOME", n->Home}, {"TZ", "UTC"}};
    run.StderrPath = n->Home + "/writer.err";
    auto p = Subprocess::Start(run);
    if (!p) throw std::runtime_error(p.error().Text());
    n->Process.emplace(std::move(*p));
    Nodes.push_back(std::move(n));
  }
  Node& Get(const std::string& name) {
    for (auto& n : Nodes) {
      if (n->Name == name) return *n;
    }
    throw std::runtime_error("no node " + name);
  }

  // One sample: who stores each camera now.
  std::vector<std::vector<std::string>> Sample() {
    auto now = Clock::now();
    std::vector<std::vector<std::string>> who(kCameras);
    for (int i = 0; i < kCameras; ++i) {
      for (auto& n : Nodes) {
        if (n->Storing(CameraDir(i), now)) who[i].push_back(n->Name);
      }
    }
    return who;
  }
  // Samples once a second for d; per camera the longest run of seconds with nobody storing it
  // and with two nodes storing it, and who stored it last.
  struct Runs {
    std::vector<int> Gap = std::vector<int>(kCameras), Overlap = std::vector<int>(kCameras);
    std::vector<std::vector<std::string>> Last;
    int SamplesNotOne = 0;
  };
  Runs Watch(std::chrono::seconds d, const std::function<bool()>& until = nullptr) {
    Runs r;
    std::vector<int> gap(kCameras), overlap(kCameras);
    for (auto end = Clock::now() + d; Clock::now() < end;) {
      auto who = Sample();
      for (int i = 0; i < kCameras; ++i) {
        gap[i] = who[i].empty() ? gap[i] + 1 : 0;
        overlap[i] = who[i].size() > 1 ? overlap[i] + 1 : 0;
        r.Gap[i] = std::max(r.Gap[i], gap[i]);
        r.Overlap[i] = std::max(r.Overlap[i], overlap[i]);
        if (who[i].size() != 1) ++r.SamplesNotOne;
      }
      r.Last = who;
      if (until && until()) break;
      std::this_thread::sleep_for(1s);
    }
    return r;
  }
  bool OwnershipWhole() {
    std::map<std::string, int> owners;
    for (auto& n : Nodes) {
      if (!n->Process) continue;
      for (const auto& l : n->Owned()) ++owners[l];
    }
    if (owners.size() != kCameras) return false;
    for (const auto& [l, k] : owners) {
      if (k != 1) return false;
    }
    return true;
  }
};

int Max(const std::vector<int>& v) { return *std::max_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: ORV_SOURCE_DIR=<source tree> cluster_bench <writer binary>\n";
    return 2;
  }
  Bench b;
  b.Bin = argv[1];
  auto etcd = support::etcd::EtcdCluster::Start(3);
  if (!etcd) return std::cerr << etcd.error().Text() << "\n", 1;
  b.Etcd = std::move(*etcd);
  tests::TestCameraOptions opt;
  opt.Path = "/cam-0";
  for (int i = 1; i < kCameras; ++i) opt.AlsoPaths.push_back("/cam-" + std::to_string(i));
  auto camera = tests::TestCamera::Start(opt);
  if (!camera) return std::cerr << camera.error().Text() << "\n", 1;
  b.Camera = std::move(*camera);
  std::string url = b.Camera->URL();
  std::string base = url.substr(0, url.rfind('/'));
  b.Dir = support::test::MakeTempDir("orv_cluster_bench_");
  {
    std::ofstream f(b.Dir + "/cameras.yaml");
    for (int i = 0; i < kCameras; ++i) f << "c" << i << ": " << base << "/cam-" << i << "\n";
  }
  for (auto n : {"a", "b", "c"}) b.Add(n);

  auto t0 = Clock::now();
  while (!b.OwnershipWhole() && Clock::now() - t0 < 60s) std::this_thread::sleep_for(200ms);
  fmt::print("start: ownership whole after {:.1f} s\n",
             std::chrono::duration<double>(Clock::now() - t0).count());
  // Until every camera stores somewhere: sessions start and first key frames come.
  b.Watch(30s, [&] {
    auto who = b.Sample();
    return std::all_of(who.begin(), who.end(), [](const auto& w) { return w.size() == 1; });
  });
  auto steady = b.Watch(20s);
  fmt::print("steady 20 s: camera-seconds not stored by exactly one node: {}\n",
             steady.SamplesNotOne);

  // d joins; cameras move at the next boundary.
  auto beforeJoin = b.Sample();
  b.Add("d");
  auto join = b.Watch(100s);
  int moved = 0, worstOverlap = 0, worstGap = 0;
  for (int i = 0; i < kCameras; ++i) {
    if (join.Last[i] != beforeJoin[i]) ++moved;
    worstOverlap = std::max(worstOverlap, join.Overlap[i]);
    worstGap = std::max(worstGap, join.Gap[i]);
  }
  fmt::print(
      "d added to three: {} cameras moved (at most {} allowed), longest overlap {} s, "
      "longest gap {} s\n",
      moved, kCameras / 3 + 1, worstOverlap, worstGap);

  // kill -9 of c.
  std::set<int> ofC;
  for (int i = 0; i < kCameras; ++i) {
    if (join.Last[i] == std::vector<std::string>{"c"}) ofC.insert(i);
  }
  ::kill(b.Get("c").Process->pid(), SIGKILL);
  b.Get("c").Process->WaitExit(5s);
  b.Get("c").Process.reset();
  auto death = b.Watch(30s);
  int worstC = 0, worstOthers = 0;
  for (int i = 0; i < kCameras; ++i) {
    (ofC.contains(i) ? worstC : worstOthers) =
        std::max(ofC.contains(i) ? worstC : worstOthers, death.Gap[i]);
  }
  fmt::print("kill -9 of c ({} cameras): longest gap of its cameras {} s, of the others {} s\n",
             ofC.size(), worstC, worstOthers);

  // etcd stopped for 60 s.
  for (int m = 0; m < 3; ++m) b.Etcd->StopMember(m);
  auto outage = b.Watch(60s);
  for (int m = 0; m < 3; ++m) (void)b.Etcd->StartMember(m);
  auto back = Clock::now();
  while (!b.OwnershipWhole() && Clock::now() - back < 60s) std::this_thread::sleep_for(200ms);
  auto after = b.Watch(10s);
  fmt::print(
      "etcd stopped 60 s: longest gap {} s; ownership whole {:.1f} s after etcd returned; "
      "camera-seconds not stored by exactly one node in the 10 s after: {}\n",
      Max(outage.Gap), std::chrono::duration<double>(Clock::now() - back).count(),
      after.SamplesNotOne);
  for (auto& n : b.Nodes) n->Process.reset();
  fs::remove_all(b.Dir);
  return 0;
}
