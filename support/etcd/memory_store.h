// A Store in memory for tests: leases expire by the given clock's monotonic reading, and the store
// can be made unreachable to play an etcd outage or a partition.
#pragma once

#include <map>
#include <mutex>

#include "support/clock.h"
#include "support/etcd/store.h"

namespace support::etcd {

class MemoryStore : public Store {
 public:
  explicit MemoryStore(const support::Clock& clock) : clock_(clock) {}

  // While false every call fails as an unreachable store would, and leases do not expire (a
  // stopped etcd expires nothing; it extends every lease when it elects a leader again).
  void SetReachable(bool reachable);
  // Makes one client unreachable while others are not: the store's leases keep expiring.
  class Partitioned;

  support::Result<int64_t> GrantLease(std::chrono::seconds ttl) override;
  support::Result<int64_t> KeepAlive(int64_t lease) override;
  support::Status Revoke(int64_t lease) override;
  support::Status Put(const std::string& key, const std::string& value, int64_t lease) override;
  support::Result<bool> CreateIfAbsent(const std::string& key, const std::string& value,
                                       int64_t lease) override;
  support::Result<bool> DeleteIfValue(const std::string& key, const std::string& value) override;
  support::Result<std::vector<KeyValue>> List(const std::string& prefix) override;

 private:
  struct Lease {
    std::chrono::seconds Ttl;
    support::Clock::MonoPoint Expires;
  };
  support::Status check();  // expires leases; fails when unreachable
  bool leaseLive(int64_t lease) const;

  const support::Clock& clock_;
  std::mutex mu_;  // guards the members below
  bool reachable_ = true;
  support::Clock::MonoPoint downSince_{};
  int64_t nextLease_ = 1;
  std::map<int64_t, Lease> leases_;
  std::map<std::string, KeyValue> kv_;
};

// A view of a MemoryStore that one node uses, which can be cut off on its own.
class MemoryStore::Partitioned : public Store {
 public:
  explicit Partitioned(MemoryStore& store) : store_(store) {}
  void Cut(bool cut) { cut_ = cut; }

  support::Result<int64_t> GrantLease(std::chrono::seconds ttl) override;
  support::Result<int64_t> KeepAlive(int64_t lease) override;
  support::Status Revoke(int64_t lease) override;
  support::Status Put(const std::string& key, const std::string& value, int64_t lease) override;
  support::Result<bool> CreateIfAbsent(const std::string& key, const std::string& value,
                                       int64_t lease) override;
  support::Result<bool> DeleteIfValue(const std::string& key, const std::string& value) override;
  support::Result<std::vector<KeyValue>> List(const std::string& prefix) override;

 private:
  MemoryStore& store_;
  std::atomic<bool> cut_{false};
};

}  // namespace support::etcd
