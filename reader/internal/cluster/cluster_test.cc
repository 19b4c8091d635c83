/*
 * Checks the cluster layer in three steps. The merge functions are given canned answers directly,
 * including a null one and one of the wrong shape. The routes are then run behind a real HTTP
 * server on loopback, with a fake node playing the peer, so that both the query sent to the peer
 * and the merged status and body can be seen. Last, the list of peers is read from an in-memory
 * store. A peer that does not answer is played by an address at port 1.
 */
#include "reader/internal/cluster/cluster.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "support/etcd/memory_store.h"

namespace reader::cluster {
namespace {

using nlohmann::json;
using support::http::Request;
using support::http::Response;
using support::http::Route;

// Both a and b hold gate, so it appears once with both nodes. The label 1920-1080 comes from both,
// and the entry with width 1920 stays although b reports 0; 640-360, known to b alone, is added
// after it. The null answer and the object that is not a list add nothing and do not spoil the
// rest.
TEST(Merge, CamerasJoinByNameAndLabel) {
  std::vector<Answer> answers = {
      {"a",
       json::parse(R"([{"name": "gate", "resolutions": [{"label": "1920-1080", "width": 1920}]},
                             {"name": "yard", "resolutions": []}])")},
      {"b", json::parse(R"([{"name": "gate", "resolutions": [{"label": "1920-1080", "width": 0},
                                                            {"label": "640-360", "width": 640}]}])")},
      {"c", nullptr},                     // did not answer
      {"d", json::parse(R"({"x": 1})")},  // not a list
  };
  auto got = MergeCameras(answers);
  EXPECT_EQ(got, json::parse(R"([
    {"name": "gate", "nodes": ["a", "b"], "resolutions": [{"label": "1920-1080", "width": 1920},
                                                          {"label": "640-360", "width": 640}]},
    {"name": "yard", "nodes": ["a"], "resolutions": []}])"));
}

// The answers arrive grouped by node, so b's range has to be placed between the two of a. The
// ranges stay three although b's ends at 10:20:12, exactly where a's second begins: joining them
// would lose which node holds which part.
TEST(Merge, RecordingsInTimeOrderWithTheirNode) {
  // A camera that failed over from a to b at 10:05 and back at 10:20.
  std::vector<Answer> answers = {
      {"a",
       json::parse(R"([{"start": "2027-01-02T10:00:00.000Z", "end": "2027-01-02T10:05:00.000Z"},
                            {"start": "2027-01-02T10:20:12.000Z", "end": "2027-01-02T10:30:00.000Z"}])")},
      {"b", json::parse(
                R"([{"start": "2027-01-02T10:05:11.500Z", "end": "2027-01-02T10:20:12.000Z"}])")},
  };
  auto got = MergeRecordings(answers);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["node"], "a");
  EXPECT_EQ(got[1]["node"], "b");
  EXPECT_EQ(got[1]["start"], "2027-01-02T10:05:11.500Z");
  EXPECT_EQ(got[2]["node"], "a");
}

// A node's API on loopback: answers scope=local queries with canned JSON and notes them.
struct FakeNode {
  explicit FakeNode(std::string body, int status = 200) : Body(std::move(body)), Status(status) {
    Route r{"GET", "/api/", true, [this](const Request& req) {
              // The handler runs on the server's side while the test reads Asked, so both take Mu.
              std::lock_guard lock(Mu);
              Asked.push_back(std::string(req.Query("scope").value_or("")) + " " +
                              std::string(req.Query("camera").value_or("")) + " " +
                              std::string(req.Query("from").value_or("")));
              return Response::Text(Status, Body, "application/json");
            }};
    // Port 0 lets the system choose a free port; Base() asks the running server which one it got.
    Server = std::move(*support::http::Server::Start({{"127.0.0.1", 0, {r}}}));
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(Server->Port(0)); }
  std::string Body;
  int Status;
  std::mutex Mu;
  std::vector<std::string> Asked;
  // Declared last and so destroyed first: the handler uses Body, Mu and Asked through this, and
  // they must outlive the server.
  std::unique_ptr<support::http::Server> Server;
};

TEST(Routes, AnswerForTheClusterAndLocallyWhenAsked) {
  FakeNode b(R"([{"start": "2027-01-02T10:05:00.000Z", "end": "2027-01-02T10:06:00.000Z"}])");
  // The second peer refuses connections; the merged answer must still be 200 with the ranges of
  // the other two nodes.
  std::vector<Peer> peers = {{"b", b.Base()}, {"gone", "http://127.0.0.1:1"}};
  std::vector<Route> local = {
      {"GET", "/api/recordings", false, [](const Request& r) {
         if (!r.Query("camera")) return Response::Text(400, R"({"error": "camera is missing"})");
         return Response::Text(
             200, R"([{"start": "2027-01-02T10:00:00.000Z", "end": "2027-01-02T10:05:00.000Z"}])",
             "application/json");
       }}};
  auto routes = Routes(
      local, [&] { return peers; }, "a");
  auto server = support::http::Server::Start({{"127.0.0.1", 0, routes}});
  ASSERT_TRUE(server);
  httplib::Client client("127.0.0.1", (*server)->Port(0));
  client.set_read_timeout(10);

  auto merged = client.Get("/api/recordings?camera=gate-cam&resolution=r&from=1&to=2");
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->status, 200);
  auto j = json::parse(merged->body);
  ASSERT_EQ(j.size(), 2u) << merged->body;
  EXPECT_EQ(j[0]["node"], "a");
  EXPECT_EQ(j[1]["node"], "b");
  {
    std::lock_guard lock(b.Mu);
    // One entry shows that b was asked once, with scope=local and with the client's camera and
    // from passed on.
    EXPECT_EQ(b.Asked, std::vector<std::string>{"local gate-cam 1"});
  }
  // Asked by another node: this node alone, untagged, so nodes never ask in a circle.
  auto mine = client.Get("/api/recordings?camera=gate&resolution=r&scope=local");
  ASSERT_TRUE(mine);
  EXPECT_EQ(json::parse(mine->body).size(), 1u);
  EXPECT_FALSE(json::parse(mine->body)[0].contains("node"));
  // A bad request is refused here, whatever the others would say.
  auto bad = client.Get("/api/recordings");
  ASSERT_TRUE(bad);
  // The peer b would answer 200 to this query, so the 400 can only come from the local route.
  EXPECT_EQ(bad->status, 400);
}

// The merged answer's status is the cluster's: 404 only when no node knows the camera.
TEST(Routes, StatusOfTheCluster) {
  const std::string unknown = R"({"error": "unknown camera"})";
  const std::string range =
      R"([{"start": "2027-01-02T10:05:00.000Z", "end": "2027-01-02T10:06:00.000Z"}])";
  struct Case {
    int Local, Peer;  // 0: the peer does not answer
    int Status;
    size_t Ranges;
  };
  // One side with the camera is enough for 200, whether the other says 404 or is silent. A local
  // 404 with a silent peer stays 404, while a local 500 with no peer to make up for it becomes
  // 502.
  const Case cases[] = {
      {404, 404, 404, 0}, {404, 200, 200, 1}, {200, 404, 200, 1},
      {200, 0, 200, 1},   {404, 0, 404, 0},   {500, 0, 502, 0},
  };
  for (const Case& c : cases) {
    FakeNode b(c.Peer == 200 ? range : unknown, c.Peer == 0 ? 200 : c.Peer);
    std::vector<Peer> peers = {{"b", c.Peer == 0 ? "http://127.0.0.1:1" : b.Base()}};
    std::vector<Route> local = {{"GET", "/api/recordings", false, [&](const Request&) {
                                   return Response::Text(c.Local, c.Local == 200 ? range : unknown,
                                                         "application/json");
                                 }}};
    // Declared after peers, local and b, which its handlers refer to, so it stops before they are
    // destroyed.
    auto server = support::http::Server::Start({{"127.0.0.1", 0,
                                                 Routes(
                                                     local, [&] { return peers; }, "a")}});
    ASSERT_TRUE(server);
    httplib::Client client("127.0.0.1", (*server)->Port(0));
    client.set_read_timeout(10);
    auto got = client.Get("/api/recordings?camera=x&resolution=r");
    ASSERT_TRUE(got) << c.Local << " " << c.Peer;
    EXPECT_EQ(got->status, c.Status) << c.Local << " " << c.Peer;
    // Parsing without exceptions: a body that is not JSON gives a discarded value, and the checks
    // below report it.
    auto j = json::parse(got->body, nullptr, false);
    if (c.Status == 200) {
      EXPECT_EQ(j.size(), c.Ranges) << got->body;
    } else {
      EXPECT_TRUE(j.contains("error")) << got->body;
    }
  }
}

// Others() is called with no wait, so the first read has to be finished when the constructor
// returns. The last part of the key becomes Name and the value becomes Base; the node's own entry
// a is left out.
TEST(Members, OthersFromTheNodesTheWritersRegister) {
  support::ManualClock clock{support::Clock::TimePoint{}};
  auto store = std::make_unique<support::etcd::MemoryStore>(clock);
  ASSERT_TRUE(store->Put("/orv/nodes/a", "http://10.0.0.1:8080", 0));
  ASSERT_TRUE(store->Put("/orv/nodes/b", "http://10.0.0.2:8080", 0));
  Members m(std::move(store), "a");
  auto others = m.Others();
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].Name, "b");
  EXPECT_EQ(others[0].Base, "http://10.0.0.2:8080");
}

}  // namespace
}  // namespace reader::cluster
