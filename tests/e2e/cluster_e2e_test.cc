// Two real writers on one etcd cluster of three members against GStreamer's RTSP server: every
// camera is recorded by exactly one node, and when a node is killed (SIGKILL, no goodbye) the
// other records its cameras again within 15 s while its own cameras go on untouched.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/etcd/etcd_testing.h"
#include "support/http/client.h"
#include "support/testing/subprocess.h"
#include "tests/support/test_camera.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::test::ReadFile;
using support::test::Subprocess;
using support::test::WaitFor;

// One writer process with its own home directory. Process is empty before the start and after a
// reset, and resetting it destroys the Subprocess, whose destructor kills the child.
struct Node {
  std::string Name, Home;
  int HttpPort = 0;
  std::optional<Subprocess> Process;
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(HttpPort); }

  // The cameras this node owns, as its /cluster says.
  std::set<std::string> Owned() const {
    // Each failure here (no connection, a status other than 200, a body that is not the expected
    // JSON) gives an empty set, so a caller that polls simply tries again while the writer starts.
    support::http::ClientRequest get;
    get.Url = Base() + "/cluster";
    auto answer = support::http::Fetch(get);
    if (!answer || answer->Status != 200) return {};
    // With exceptions off, a malformed body parses to a discarded value, which is_object()
    // rejects. A missing "owned" key reads as null and fails is_array().
    auto j = nlohmann::json::parse(answer->Body, nullptr, false);
    if (!j.is_object() || !j["owned"].is_array()) return {};
    return j["owned"].get<std::set<std::string>>();
  }
  // Bytes stored in the segment files of a camera directory.
  uintmax_t Stored(const std::string& camera) const {
    // A directory that does not exist sets ec, so the loop never runs and the result is 0. The
    // check that the other node stored nothing relies on this.
    uintmax_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(Home + "/storage/data/" + camera, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".tavex") n += it->file_size(ec);
    }
    return n;
  }
  // Counts how often the node's log says it started this camera. The newline in the pattern makes
  // the link match whole: a link ending in /cam-1 is not found in a line for /cam-10.
  size_t Starts(const std::string& link) const {
    std::string log = ReadFile(Home + "/writer.err");
    size_t n = 0;
    for (size_t p = log.find("start process camera:  " + link + "\n"); p != std::string::npos;
         p = log.find("start process camera:  " + link + "\n", p + 1)) {
      ++n;
    }
    return n;
  }
};

TEST(ClusterEndToEnd, EveryCameraOnOneNodeAndFailoverWithinFifteenSeconds) {
  const char* bin = std::getenv("WRITER_BIN");
  ASSERT_TRUE(bin);
  auto etcd = support::etcd::EtcdCluster::Start(3);
  ASSERT_TRUE(etcd) << etcd.error().Text();
  tests::TestCameraOptions camOpt;
  camOpt.Path = "/cam-0";
  camOpt.AlsoPaths = {"/cam-1", "/cam-2", "/cam-3", "/cam-4", "/cam-5"};
  auto camera = tests::TestCamera::Start(camOpt);
  ASSERT_TRUE(camera) << camera.error().Text();
  // Cuts the last path segment, so that a URL ending in /cam-0 becomes the prefix for all six
  // links.
  const std::string base = (*camera)->URL().substr(0, (*camera)->URL().rfind('/'));

  std::string dir = support::test::MakeTempDir("orv_cluster_");
  ASSERT_FALSE(dir.empty());
  std::map<std::string, std::string> links;  // label -> address
  {
    // The enclosing block closes the stream, so the file is complete on disk before a writer reads
    // it.
    std::ofstream cameras(dir + "/cameras.yaml");
    for (int i = 0; i < 6; ++i) {
      std::string label = "c" + std::to_string(i);
      links[label] = base + "/cam-" + std::to_string(i);
      cameras << label << ": " << links[label] << "\n";
    }
  }
  std::vector<Node> nodes(2);
  for (size_t i = 0; i < nodes.size(); ++i) {
    Node& n = nodes[i];
    n.Name = std::string(1, static_cast<char>('a' + i));
    n.Home = dir + "/" + n.Name;
    fs::create_directories(n.Home);
    // Must be set before Argv is built, since Base() puts this port into the advertised address.
    n.HttpPort = support::test::FreePort();
    Subprocess::Options run;
    run.Argv = {bin,
                "--cameras",
                dir + "/cameras.yaml",
                "--metrics-port",
                std::to_string(support::test::FreePort()),
                "--http-listen",
                "127.0.0.1:" + std::to_string(n.HttpPort),
                "--cluster",
                (*etcd)->EndpointList(),
                "--node",
                n.Name,
                "--advertise",
                n.Base()};
    // A home for each node keeps storage apart, so Stored() can tell which node recorded a camera.
    run.Env = {{"HOME", n.Home}, {"TZ", "UTC"}};
    run.StdoutPath = n.Home + "/writer.out";
    run.StderrPath = n.Home + "/writer.err";
    auto p = Subprocess::Start(run);
    ASSERT_TRUE(p) << p.error().Text();
    // Built in place because Subprocess can be moved into a new object but not assigned.
    n.Process.emplace(std::move(*p));
  }

  // Every camera owned by exactly one node, and stored there.
  auto owners = [&] {
    // Label -> names of the nodes claiming it. A camera claimed twice has two names; one claimed
    // by nobody has no entry.
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& n : nodes) {
      if (!n.Process) continue;
      for (const auto& label : n.Owned()) out[label].push_back(n.Name);
    }
    return out;
  };
  ASSERT_TRUE(WaitFor(
      [&] {
        auto o = owners();
        // The size catches cameras without an owner, the loop below those with more than one.
        if (o.size() != links.size()) return false;
        for (const auto& [label, who] : o) {
          if (who.size() != 1) return false;
        }
        return true;
      },
      30s))
      << ReadFile(nodes[0].Home + "/writer.err") << ReadFile(nodes[1].Home + "/writer.err");
  auto before = owners();
  auto cameraDir = [&](const std::string& label) {
    // Storage directories are named after the link's last segment, not the label: c3 is stored
    // under cam-3.
    return links[label].substr(links[label].rfind('/') + 1);
  };
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& [label, who] : before) {
          const Node& n = who[0] == "a" ? nodes[0] : nodes[1];
          if (n.Stored(cameraDir(label)) < 10000) return false;
        }
        return true;
      },
      30s));
  // A node that owns nothing would make the failover untested; with six cameras the hash
  // gives each node some.
  std::set<std::string> ofB;
  for (const auto& [label, who] : before) {
    if (who[0] == "b") ofB.insert(label);
  }
  ASSERT_FALSE(ofB.empty());
  // Node a needs cameras of its own too, or the check that they were not restarted would compare
  // nothing.
  ASSERT_LT(ofB.size(), links.size());
  for (const auto& [label, who] : before) {
    // The other node never touched it.
    const Node& other = who[0] == "a" ? nodes[1] : nodes[0];
    EXPECT_EQ(other.Stored(cameraDir(label)), 0u) << label;
  }

  // Counted before the kill, so any later start of a camera that a already had shows as a higher
  // number.
  std::map<std::string, size_t> startsOfA;
  for (const auto& [label, link] : links) startsOfA[label] = nodes[0].Starts(link);
  ::kill(nodes[1].Process->pid(), SIGKILL);
  nodes[1].Process->WaitExit(5s);
  // Leaves Process empty, so owners() would skip b from here on.
  nodes[1].Process.reset();
  auto killed = std::chrono::steady_clock::now();

  // a records b's cameras again within 15 s; its own cameras are not restarted.
  bool taken = WaitFor(
      [&] {
        // Node a had stored nothing for these cameras before the kill, so these bytes come from
        // the takeover.
        for (const auto& label : ofB) {
          if (nodes[0].Stored(cameraDir(label)) < 1000) return false;
        }
        return true;
      },
      20s);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - killed);
  EXPECT_TRUE(taken) << ReadFile(nodes[0].Home + "/writer.err");
  // The wait above allows 20 s, so a takeover after 17 s still fails here, with its real time in
  // the message.
  EXPECT_LE(took, 15s) << took.count() << " ms";
  std::cout << "failover: " << ofB.size() << " camera(s) recording again on a " << took.count()
            << " ms after b was killed\n";
  EXPECT_EQ(nodes[0].Owned().size(), links.size());
  for (const auto& [label, who] : before) {
    if (who[0] == "a") {
      EXPECT_EQ(nodes[0].Starts(links[label]), startsOfA[label]) << label;
    }
  }
  // Stops a before its directory is removed, so that it no longer writes there.
  nodes[0].Process.reset();
  fs::remove_all(dir);
}

}  // namespace
