#include "writer/internal/cluster/node.h"

#include <curl/curl.h>

#include <condition_variable>
#include <nlohmann/json.hpp>

namespace writer::cluster {

namespace {

size_t Keep(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<std::string*>(user);
  size_t n = size * count;
  if (out->size() + n > 64 * 1024) return 0;
  out->append(data, n);
  return n;
}

// Node names become etcd keys and metric values: plain characters only.
bool SafeNodeName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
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
  CURL* c = curl_easy_init();
  if (c == nullptr) return false;
  std::string url = peer.Advertise + "/cluster", body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Keep);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK || status != 200) return false;
  auto j = nlohmann::json::parse(body, nullptr, false);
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
            NodeSettings s = options_.Settings;
            s.Name = options_.Name;
            s.Advertise = options_.Advertise;
            return s;
          }(),
          &probe_),
      ticker_([this](std::stop_token stop) { run(stop); }) {}

Node::~Node() {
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
    cv.wait_for(lock, stop, options_.Tick, [] { return false; });
  }
}

support::http::Route Node::StatusRoute() {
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
