// Store on etcd (v3 API) through its JSON gateway (HTTP POST to /v3/...; keys and values in
// base64), so no gRPC stack is needed. Several endpoints may be given: a request that cannot reach
// one tries the next, and the one that answered is tried first next time.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "support/etcd/store.h"

namespace support::etcd {

class EtcdStore : public Store {
 public:
  // endpoints: base addresses such as "http://10.0.0.1:2379". timeout bounds each request.
  EtcdStore(std::vector<std::string> endpoints, std::chrono::milliseconds timeout);

  support::Result<int64_t> GrantLease(std::chrono::seconds ttl) override;
  support::Result<int64_t> KeepAlive(int64_t lease) override;
  support::Status Revoke(int64_t lease) override;
  support::Status Put(const std::string& key, const std::string& value, int64_t lease) override;
  support::Result<bool> CreateIfAbsent(const std::string& key, const std::string& value,
                                       int64_t lease) override;
  support::Result<bool> DeleteIfValue(const std::string& key, const std::string& value) override;
  support::Result<std::vector<KeyValue>> List(const std::string& prefix) override;

 private:
  // POSTs body to path on the first endpoint that answers; returns the answer's body.
  support::Result<std::string> call(const std::string& path, const std::string& body);

  const std::vector<std::string> endpoints_;
  const std::chrono::milliseconds timeout_;
  std::mutex mu_;  // guards next_
  size_t next_ = 0;
};

// Splits "http://a:2379,http://b:2379" into its endpoints; an error names a bad one.
support::Result<std::vector<std::string>> ParseEndpoints(std::string_view list);

}  // namespace support::etcd
