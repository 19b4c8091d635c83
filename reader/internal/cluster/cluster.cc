#include "reader/internal/cluster/cluster.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>

#include "support/http/client.h"

namespace reader::cluster {

namespace {

using nlohmann::json;
using support::http::Request;
using support::http::Response;

constexpr size_t kMaxAnswer = 8 << 20;
constexpr int kMaxMerging = 16;  // merges under way at once; more get 503
constexpr std::chrono::milliseconds kPeerTimeout{2000};
constexpr std::chrono::milliseconds kAnswerLimit{10000};

// A node's status (0 when it did not answer) and its JSON (null unless 200 with JSON).
struct NodeAnswer {
  long Status = 0;
  json Body;
};

NodeAnswer Fetch(const std::string& base, const std::string& pathAndQuery) {
  support::http::ClientRequest get;
  get.Url = base + pathAndQuery;
  get.Timeout = kPeerTimeout;
  get.MaxAnswer = kMaxAnswer;
  auto answer = support::http::Fetch(get);
  if (!answer) return {};
  if (answer->Status != 200) return {answer->Status, nullptr};
  json j = json::parse(answer->Body, nullptr, false);
  return {j.is_discarded() ? 502 : 200, j.is_discarded() ? json(nullptr) : j};
}

std::string Escape(std::string_view s) {
  std::string out;
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  if (e != nullptr) {
    out = e;
    curl_free(e);
  }
  return out;
}

// The request's own parameters again, for the peers, with scope=local.
std::string PeerQuery(const Request& r, std::string_view path) {
  std::string q = std::string(path) + "?scope=local";
  for (const char* name : {"camera", "resolution", "from", "to"}) {
    if (auto v = r.Query(name)) q += std::string("&") + name + "=" + Escape(*v);
  }
  return q;
}

json LocalJson(const Response& r) {
  const auto* body = std::get_if<std::string>(&r.Body);
  if (r.Status != 200 || body == nullptr) return nullptr;
  json j = json::parse(*body, nullptr, false);
  return j.is_discarded() ? json(nullptr) : j;
}

Response JsonError(int status, std::string_view message) {
  return Response::Text(status, json{{"error", message}}.dump() + "\n", "application/json");
}

}  // namespace

Members::Members(std::unique_ptr<support::etcd::Store> store, std::string self,
                 std::chrono::milliseconds every)
    : store_(std::move(store)), self_(std::move(self)) {
  read();
  refresh_ = std::jthread([this, every](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
      std::unique_lock lock(m);
      if (cv.wait_for(lock, stop, every, [] { return false; })) break;
      read();
    }
  });
}

Members::~Members() = default;

void Members::read() {
  auto nodes = store_->List("/orv/nodes/");
  if (!nodes) return;  // keep the last list while etcd is away
  std::vector<Peer> others;
  for (const auto& kv : *nodes) {
    std::string name = kv.Key.substr(std::string("/orv/nodes/").size());
    if (name != self_) others.push_back({name, kv.Value});
  }
  std::lock_guard lock(mu_);
  others_ = std::move(others);
}

std::vector<Peer> Members::Others() const {
  std::lock_guard lock(mu_);
  return others_;
}

json MergeCameras(const std::vector<Answer>& answers) {
  std::map<std::string, std::pair<std::map<std::string, json>, std::vector<std::string>>> cams;
  for (const auto& [node, list] : answers) {
    if (!list.is_array()) continue;
    for (const auto& cam : list) {
      if (!cam.is_object() || !cam.contains("name") || !cam["name"].is_string()) continue;
      auto& [resolutions, nodes] = cams[cam["name"].get<std::string>()];
      nodes.push_back(node);
      for (const auto& res : cam.value("resolutions", json::array())) {
        if (!res.is_object() || !res.contains("label") || !res["label"].is_string()) continue;
        auto& kept = resolutions[res["label"].get<std::string>()];
        // The node with a picture size says more than one without a published minute yet.
        if (kept.is_null() || kept.value("width", 0) == 0) kept = res;
      }
    }
  }
  json out = json::array();
  for (auto& [name, entry] : cams) {
    json resolutions = json::array();
    for (auto& [label, res] : entry.first) resolutions.push_back(res);
    std::sort(entry.second.begin(), entry.second.end());
    out.push_back({{"name", name}, {"resolutions", resolutions}, {"nodes", entry.second}});
  }
  return out;
}

json MergeRecordings(const std::vector<Answer>& answers) {
  std::vector<json> ranges;
  for (const auto& [node, list] : answers) {
    if (!list.is_array()) continue;
    for (auto r : list) {
      if (!r.is_object() || !r.contains("start") || !r["start"].is_string()) continue;
      r["node"] = node;
      ranges.push_back(std::move(r));
    }
  }
  // RFC 3339 texts in UTC with the same precision sort as their times.
  std::stable_sort(ranges.begin(), ranges.end(), [](const json& a, const json& b) {
    return a["start"].get_ref<const std::string&>() < b["start"].get_ref<const std::string&>();
  });
  return json(ranges);
}

std::vector<support::http::Route> Routes(std::vector<support::http::Route> local,
                                         std::function<std::vector<Peer>()> peers,
                                         std::string self) {
  auto merging = std::make_shared<std::atomic<int>>(0);
  for (auto& route : local) {
    bool cams = route.Path == "/api/cameras";
    if (!cams && route.Path != "/api/recordings") continue;
    route.Handle = [inner = route.Handle, cams, peers, self, merging,
                    path = route.Path](const Request& r) -> Response {
      Response mine = inner(r);
      if (r.Query("scope") == "local") return mine;
      auto others = peers();
      // A bad request is bad everywhere; with no other node there is nothing to merge.
      if (others.empty() || mine.Status == 400) return mine;
      if (merging->fetch_add(1) >= kMaxMerging) {
        merging->fetch_sub(1);
        return Response::Text(503, "{\"error\": \"too many cluster queries at once\"}\n",
                              "application/json");
      }
      // The peers are asked on a task of its own: handlers must not wait on the network. The
      // answer waits for them (each within kPeerTimeout), so its status is the cluster's.
      auto later = std::make_shared<support::http::Deferred>(kAnswerLimit);
      std::thread([later, others, query = PeerQuery(r, path), mine = std::move(mine), self, cams,
                   merging] {
        std::vector<std::future<NodeAnswer>> asked;
        for (const auto& p : others) {
          asked.push_back(std::async(std::launch::async, Fetch, p.Base, query));
        }
        std::vector<Answer> answers{{self, LocalJson(mine)}};
        bool known = mine.Status == 200, refused = mine.Status == 404;
        for (size_t i = 0; i < others.size(); ++i) {
          NodeAnswer a = asked[i].get();
          known = known || a.Status == 200;
          refused = refused || a.Status == 404;
          answers.emplace_back(others[i].Name, std::move(a.Body));
        }
        if (known) {
          json merged = cams ? MergeCameras(answers) : MergeRecordings(answers);
          (void)later->Complete(Response::Text(200, merged.dump() + "\n", "application/json"));
        } else if (refused) {
          // No node holds the camera or resolution: the refusal of one that said so.
          (void)later->Complete(mine.Status == 404 ? mine : JsonError(404, "unknown camera"));
        } else {
          (void)later->Complete(JsonError(502, "no node answered"));
        }
        merging->fetch_sub(1);
      }).detach();
      return Response::Later(later);
    };
  }
  return local;
}

}  // namespace reader::cluster
