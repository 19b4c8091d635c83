#include "writer/internal/cluster/coordinator.h"

#include <algorithm>

#include "writer/internal/cluster/rendezvous.h"

namespace writer::cluster {

namespace {
// How long after a boundary a takeover still counts as meant for it.
constexpr std::chrono::seconds kLateTakeover{5};
}  // namespace

Coordinator::Coordinator(Store& store, CameraControl& cameras, support::Clock& clock,
                         NodeSettings settings, PeerProbe* probe)
    : store_(store),
      cameras_(cameras),
      clock_(clock),
      settings_(std::move(settings)),
      probe_(probe) {}

std::string Coordinator::key(const char* kind, const std::string& name) const {
  return settings_.Prefix + kind + "/" + name;
}

support::Clock::TimePoint Coordinator::nextBoundary(support::Clock::TimePoint t) const {
  auto period = std::chrono::duration_cast<support::Clock::TimePoint::duration>(settings_.Period);
  auto since = t.time_since_epoch();
  return support::Clock::TimePoint((since / period + 1) * period);
}

void Coordinator::SetCameras(std::vector<std::string> labels) {
  std::lock_guard lock(mu_);
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  labels_ = std::move(labels);
  metrics_.Configured.Set(static_cast<double>(labels_.size()));
}

// Keeps the lease, or stops everything once it may have expired. True when we hold one and the
// store answered this round.
bool Coordinator::keepLease() {
  if (lease_ != 0 && clock_.Monotonic() - renewed_ >= settings_.Renew) {
    auto sent = clock_.Monotonic();
    auto left = store_.KeepAlive(lease_);
    reachable_ = left.has_value();
    if (!left || *left <= 0) metrics_.RenewFailures.Inc();
    if (left && *left > 0) {
      renewed_ = sent;
    } else if (left) {  // the store says it is gone: so are our keys
      stopAll();
      lease_ = 0;
    } else {
      if (clock_.Monotonic() - renewed_ < settings_.Ttl || !peerSeesStore()) return false;
      stopAll();
      lease_ = 0;
      return false;
    }
  }
  if (lease_ == 0) {
    auto sent = clock_.Monotonic();
    auto lease = store_.GrantLease(settings_.Ttl);
    reachable_ = lease.has_value();
    if (!lease) {
      metrics_.RenewFailures.Inc();
      return false;
    }
    lease_ = *lease;
    renewed_ = sent;
    registered_ = clock_.Monotonic();
    if (!store_.Put(key("nodes", settings_.Name), settings_.Advertise, lease_)) {
      reachable_ = false;
      return false;
    }
  }
  return true;
}

bool Coordinator::peerSeesStore() {
  if (probe_ == nullptr) return true;  // assume the worst: others may be taking our cameras
  for (const auto& m : members_) {
    if (m.Name != settings_.Name && probe_->SeesStore(m)) return true;
  }
  return false;
}

std::optional<Coordinator::Snapshot> Coordinator::read() {
  auto nodes = store_.List(settings_.Prefix + "nodes/");
  auto owners = store_.List(settings_.Prefix + "owners/");
  auto takeovers = store_.List(settings_.Prefix + "takeover/");
  if (!nodes || !owners || !takeovers) {
    reachable_ = false;
    return std::nullopt;
  }
  Snapshot s;
  members_.clear();
  auto tail = [](const std::string& k, size_t n) { return k.substr(n); };
  size_t nodeAt = settings_.Prefix.size() + 6, ownerAt = settings_.Prefix.size() + 7,
         takeAt = settings_.Prefix.size() + 9;
  for (const auto& kv : *nodes) {
    s.Nodes.push_back(tail(kv.Key, nodeAt));
    members_.push_back({s.Nodes.back(), kv.Value});
  }
  for (const auto& kv : *owners) s.Owners[tail(kv.Key, ownerAt)] = kv.Value;
  owners_ = s.Owners;
  for (const auto& kv : *takeovers) s.Takeovers[tail(kv.Key, takeAt)] = kv.Value;
  metrics_.Nodes.Set(static_cast<double>(s.Nodes.size()));
  return s;
}

void Coordinator::Tick() {
  std::lock_guard lock(mu_);
  tick();
  publish();
}

void Coordinator::publish() {
  Status st;
  for (const auto& [label, cam] : cams_) {
    if (cam.Owned) st.Owned.insert(label);
  }
  st.Members = members_;
  st.Owners = owners_;
  st.Reachable = reachable_;
  metrics_.Owned.Set(static_cast<double>(st.Owned.size()));
  std::lock_guard lock(statusMu_);
  status_ = std::move(st);
}

void Coordinator::tick() {
  bool leased = keepLease();
  metrics_.Reachable.Set(reachable_ ? 1 : 0);
  if (!leased) return;  // what we own keeps recording until the lease's deadline
  auto snapshot = read();
  metrics_.Reachable.Set(reachable_ ? 1 : 0);
  if (!snapshot) return;
  if (std::find(snapshot->Nodes.begin(), snapshot->Nodes.end(), settings_.Name) ==
      snapshot->Nodes.end()) {
    // The store lost our registration (restored from an older state): register again.
    if (!store_.Put(key("nodes", settings_.Name), settings_.Advertise, lease_)) return;
    snapshot->Nodes.push_back(settings_.Name);
  }
  for (const auto& label : labels_) {
    settle(label, WantedOwner(label, snapshot->Nodes), *snapshot);
  }
  // Cameras no longer in the file.
  for (auto it = cams_.begin(); it != cams_.end();) {
    if (!std::binary_search(labels_.begin(), labels_.end(), it->first)) {
      stop(it->first, it->second);
      it = cams_.erase(it);
    } else {
      ++it;
    }
  }
}

void Coordinator::settle(const std::string& label, const std::string& wanted, const Snapshot& s) {
  Camera& cam = cams_[label];
  const std::string& me = settings_.Name;
  auto owner = s.Owners.find(label);
  auto takeover = s.Takeovers.find(label);
  bool takenBy = takeover != s.Takeovers.end();
  if (owner != s.Owners.end() && owner->second == me) {
    cam.Owned = true;
    if (!cam.Running) {
      cameras_.Start(label);
      cam.Running = true;
    }
    if (wanted != me && takenBy && takeover->second == wanted) {
      auto now = clock_.Now();
      if (!cam.ReleaseAt) {
        // A takeover told just after a boundary was meant for it: the new owner started before
        // the boundary and stored only once it had passed. Waiting for the next one would record
        // the camera twice for a minute.
        auto next = nextBoundary(now);
        auto prev = next - std::chrono::duration_cast<support::Clock::Duration>(settings_.Period);
        cam.ReleaseAt = now - prev <= settings_.Lead + kLateTakeover ? prev : next;
      }
      if (now >= *cam.ReleaseAt) release(label, cam);
    } else {
      cam.ReleaseAt.reset();
    }
    return;
  }
  if (owner == s.Owners.end()) {
    cam.Owned = false;
    bool settled = clock_.Monotonic() - registered_ >= settings_.Settle;
    if (wanted == me && settled)
      own(label, cam);
    else if (wanted != me)
      stop(label, cam);
    return;
  }
  // Another live node owns it.
  if (cam.Owned) {
    // Our key is gone and someone else holds it: our lease lapsed at the store.
    cam.Owned = false;
    metrics_.Changes.Inc();
  }
  if (wanted != me) {
    stop(label, cam);
    return;
  }
  auto now = clock_.Now();
  if (!cam.Running && nextBoundary(now) - now <= settings_.Lead) {
    cameras_.Start(label);
    cam.Running = true;
  }
  if (cam.Running && !cam.Announced && cameras_.Storing(label)) {
    if (store_.Put(key("takeover", label), me, lease_)) cam.Announced = true;
  }
}

void Coordinator::own(const std::string& label, Camera& cam) {
  auto created = store_.CreateIfAbsent(key("owners", label), settings_.Name, lease_);
  if (!created || !*created) return;  // lost the race, or unreachable: next round
  cam.Owned = true;
  cam.ReleaseAt.reset();
  metrics_.Changes.Inc();
  if (!cam.Running) {
    cameras_.Start(label);
    cam.Running = true;
  }
  if (cam.Announced) {
    (void)store_.DeleteIfValue(key("takeover", label), settings_.Name);
    cam.Announced = false;
  }
}

void Coordinator::release(const std::string& label, Camera& cam) {
  cameras_.Stop(label);
  cam.Running = false;
  auto deleted = store_.DeleteIfValue(key("owners", label), settings_.Name);
  cam.Owned = false;
  cam.ReleaseAt.reset();
  if (deleted) metrics_.Changes.Inc();
}

void Coordinator::stop(const std::string& label, Camera& cam) {
  if (cam.Running) cameras_.Stop(label);
  cam.Running = false;
  if (cam.Announced) {
    (void)store_.DeleteIfValue(key("takeover", label), settings_.Name);
    cam.Announced = false;
  }
  if (cam.Owned) {
    (void)store_.DeleteIfValue(key("owners", label), settings_.Name);
    cam.Owned = false;
    metrics_.Changes.Inc();
  }
  cam.ReleaseAt.reset();
}

void Coordinator::stopAll() {
  for (auto& [label, cam] : cams_) {
    if (cam.Running) cameras_.Stop(label);
    if (cam.Owned) metrics_.Changes.Inc();
    cam = Camera{};
  }
  metrics_.Owned.Set(0);
}

void Coordinator::Leave() {
  std::lock_guard lock(mu_);
  for (auto& [label, cam] : cams_) stop(label, cam);
  if (lease_ != 0) (void)store_.Revoke(lease_);
  lease_ = 0;
  publish();
}

std::set<std::string> Coordinator::Owned() const {
  std::lock_guard lock(statusMu_);
  return status_.Owned;
}

std::vector<Member> Coordinator::Members() const {
  std::lock_guard lock(statusMu_);
  return status_.Members;
}

std::optional<std::string> Coordinator::OwnerElsewhere(const std::string& label) const {
  std::lock_guard lock(statusMu_);
  auto owner = status_.Owners.find(label);
  if (owner == status_.Owners.end() || owner->second == settings_.Name) return std::nullopt;
  for (const auto& m : status_.Members) {
    if (m.Name == owner->second) return m.Advertise;
  }
  return std::nullopt;
}

bool Coordinator::Reachable() const {
  std::lock_guard lock(statusMu_);
  return status_.Reachable;
}

std::vector<support::metrics::MetricFamily> Coordinator::Gauges::Collect() const {
  std::vector<support::metrics::MetricFamily> out;
  for (const auto* g : {&Owned, &Changes, &RenewFailures, &Reachable, &Nodes, &Configured}) {
    auto f = g->Collect();
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

}  // namespace writer::cluster
