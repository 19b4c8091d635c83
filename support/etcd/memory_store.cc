/*
 * Keeps leases and keys in two maps under one mutex and plays the part of an etcd server. No timer
 * expires anything: each store operation first runs check(), which fails during an outage and
 * otherwise drops leases that have run out, together with their keys. The operation then works on
 * what is left, under the same lock. Partitioned forwards to a shared store unless its own cut
 * flag is set.
 */
#include "support/etcd/memory_store.h"

namespace support::etcd {

namespace {
support::Error Unreachable() { return support::Error("etcd unreachable: connection refused"); }
}  // namespace

void MemoryStore::SetReachable(bool reachable) {
  std::lock_guard lock(mu_);
  auto now = clock_.Monotonic();
  if (!reachable && reachable_) downSince_ = now;
  // With a TTL of 10 s, a lease granted at 0 s and an outage from 5 s to 60 s, the lease now
  // expires at 70 s. Only the change from down to up extends leases; a repeated true leaves them
  // alone.
  if (reachable && !reachable_) {
    // A new leader gives every lease its whole TTL again.
    for (auto& [id, l] : leases_) l.Expires = now + l.Ttl;
  }
  reachable_ = reachable;
}

// The caller must hold mu_.
support::Status MemoryStore::check() {
  if (!reachable_) return support::Fail(Unreachable());
  auto now = clock_.Monotonic();
  for (auto it = leases_.begin(); it != leases_.end();) {
    // The end point counts as expired: 10 s granted at 100 s is gone at 110 s.
    if (it->second.Expires <= now) {
      for (auto kv = kv_.begin(); kv != kv_.end();) {
        // Keys without a lease stay, as they carry 0 and granted ids start at 1.
        kv = kv->second.Lease == it->first ? kv_.erase(kv) : std::next(kv);
      }
      it = leases_.erase(it);
    } else {
      ++it;
    }
  }
  return {};
}

bool MemoryStore::leaseLive(int64_t lease) const { return lease == 0 || leases_.contains(lease); }

support::Result<int64_t> MemoryStore::GrantLease(std::chrono::seconds ttl) {
  std::lock_guard lock(mu_);
  ORV_RETURN_IF_ERROR(check());
  int64_t id = nextLease_++;
  leases_[id] = {ttl, clock_.Monotonic() + ttl};
  return id;
}

support::Result<int64_t> MemoryStore::KeepAlive(int64_t lease) {
  std::lock_guard lock(mu_);
  ORV_RETURN_IF_ERROR(check());
  auto it = leases_.find(lease);
  // An expired lease is a successful 0, so callers can tell it from an unreachable store.
  if (it == leases_.end()) return int64_t{0};
  it->second.Expires = clock_.Monotonic() + it->second.Ttl;
  return static_cast<int64_t>(it->second.Ttl.count());
}

support::Status MemoryStore::Revoke(int64_t lease) {
  std::lock_guard lock(mu_);
  ORV_RETURN_IF_ERROR(check());
  leases_.erase(lease);
  for (auto kv = kv_.begin(); kv != kv_.end();) {
    kv = kv->second.Lease == lease ? kv_.erase(kv) : std::next(kv);
  }
  return {};
}

support::Status MemoryStore::Put(const std::string& key, const std::string& value, int64_t lease) {
  std::lock_guard lock(mu_);
  ORV_RETURN_IF_ERROR(check());
  if (!leaseLive(lease)) return support::Fail("etcd: requested lease not found");
  // Replaces the lease along with the value, so a lease of 0 makes the key permanent.
  kv_[key] = {key, value, lease};
  return {};
}

support::Result<bool> MemoryStore::CreateIfAbsent(const std::string& key, const std::string& value,
                                                  int64_t lease) {
  std::lock_guard lock(mu_);
  ORV_RETURN_IF_ERROR(check());
  if (!leaseLive(lease)) return support::Fail("etcd: requested lease not found");
  // An existing key keeps its value and lease.
  return kv_.try_emplace(key, KeyValue{key, value, lease}).second;
}

support::Result<bool> MemoryStore::DeleteIfValue(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  ORV_RETURN_IF_ERROR(check());
  auto it = kv_.find(key);
  if (it == kv_.end() || it->second.Value != value) return false;
  kv_.erase(it);
  return true;
}

support::Result<std::vector<KeyValue>> MemoryStore::List(const std::string& prefix) {
  std::lock_guard lock(mu_);
  ORV_RETURN_IF_ERROR(check());
  std::vector<KeyValue> out;
  // The map is sorted, so matching keys are adjacent and the first mismatch ends the scan.
  for (auto it = kv_.lower_bound(prefix); it != kv_.end() && it->first.starts_with(prefix); ++it) {
    out.push_back(it->second);
  }
  return out;
}

// Expands to two statements, so it has to be the whole function body.
#define ORV_CUT_OR(call)                         \
  if (cut_) return support::Fail(Unreachable()); \
  return store_.call

support::Result<int64_t> MemoryStore::Partitioned::GrantLease(std::chrono::seconds ttl) {
  ORV_CUT_OR(GrantLease(ttl));
}
support::Result<int64_t> MemoryStore::Partitioned::KeepAlive(int64_t lease) {
  // While cut, renewals never reach the store, so the lease runs out and another client's next
  // call removes it.
  ORV_CUT_OR(KeepAlive(lease));
}
support::Status MemoryStore::Partitioned::Revoke(int64_t lease) { ORV_CUT_OR(Revoke(lease)); }
support::Status MemoryStore::Partitioned::Put(const std::string& key, const std::string& value,
                                              int64_t lease) {
  ORV_CUT_OR(Put(key, value, lease));
}
support::Result<bool> MemoryStore::Partitioned::CreateIfAbsent(const std::string& key,
                                                               const std::string& value,
                                                               int64_t lease) {
  ORV_CUT_OR(CreateIfAbsent(key, value, lease));
}
support::Result<bool> MemoryStore::Partitioned::DeleteIfValue(const std::string& key,
                                                              const std::string& value) {
  // A cut client gets an error here, not false.
  ORV_CUT_OR(DeleteIfValue(key, value));
}
support::Result<std::vector<KeyValue>> MemoryStore::Partitioned::List(const std::string& prefix) {
  ORV_CUT_OR(List(prefix));
}

#undef ORV_CUT_OR

}  // namespace support::etcd
