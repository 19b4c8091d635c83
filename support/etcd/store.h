// A coordination store: keys with values, some held by a lease that ends with its holder. Made to
// match etcd's v3 data model (leases, create-if-absent transactions, prefix ranges), so its users
// run against etcd or, in tests, against a store in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/error.h"

namespace support::etcd {

struct KeyValue {
  std::string Key;
  std::string Value;
  int64_t Lease = 0;  // 0: not held by a lease
};

class Store {
 public:
  virtual ~Store() = default;

  // A new lease of at least ttl; the store may give a longer one. Returns its id.
  virtual support::Result<int64_t> GrantLease(std::chrono::seconds ttl) = 0;
  // Renews the lease. Returns the seconds it now has left; 0 when it has already expired.
  virtual support::Result<int64_t> KeepAlive(int64_t lease) = 0;
  virtual support::Status Revoke(int64_t lease) = 0;

  virtual support::Status Put(const std::string& key, const std::string& value, int64_t lease) = 0;
  // Creates key only when it does not exist, atomically. False when it already existed.
  virtual support::Result<bool> CreateIfAbsent(const std::string& key, const std::string& value,
                                               int64_t lease) = 0;
  // Deletes key only when it holds value, atomically. False when it held something else or nothing.
  virtual support::Result<bool> DeleteIfValue(const std::string& key, const std::string& value) = 0;
  // Every key that starts with prefix, in key order.
  virtual support::Result<std::vector<KeyValue>> List(const std::string& prefix) = 0;
};

}  // namespace support::etcd
