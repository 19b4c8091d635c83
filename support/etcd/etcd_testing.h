// A real etcd cluster for tests: members on free loopback ports, data in a temporary directory,
// every member stopped (by its process id) when the object goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/error.h"

namespace support::etcd {

class EtcdCluster {
 public:
  // Starts members and waits until they answer; an error when etcd is missing or does not start.
  static support::Result<std::unique_ptr<EtcdCluster>> Start(int members);
  ~EtcdCluster();

  // Client addresses, one per member: "http://127.0.0.1:<port>".
  const std::vector<std::string>& Endpoints() const { return endpoints_; }
  std::string EndpointList() const;
  void StopMember(int i);
  support::Status StartMember(int i);

 private:
  EtcdCluster() = default;
  std::vector<std::string> args(int i) const;

  std::string dir_;
  std::vector<std::string> names_, endpoints_, peers_;
  std::vector<pid_t> pids_;
};

}  // namespace support::etcd
