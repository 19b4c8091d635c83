/*
 * Runs etcd members as child processes for tests. Start picks the ports of all members first,
 * since each command line names every peer, then spawns them and writes a key until the cluster
 * accepts it. A member's process id is 0 while it is stopped, and starting, stopping and
 * destruction all go by that. Ports and data directories stay the same across a restart, so a
 * member returns under its old address with its old data.
 */
#include "support/etcd/etcd_testing.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "support/etcd/etcd_store.h"

// POSIX leaves it to the program to declare this; it passes the test's environment on to etcd.
extern char** environ;

namespace support::etcd {

namespace {

// A port the system had free a moment ago.
support::Result<int> FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return support::Fail("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 from the zeroed struct, so bind lets the kernel choose one and getsockname
  // reads it back.
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return support::Fail("bind failed");
  }
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

support::Result<std::unique_ptr<EtcdCluster>> EtcdCluster::Start(int members) {
  // Owned from the start, so an early return below runs the destructor, which stops the members
  // already spawned.
  std::unique_ptr<EtcdCluster> c(new EtcdCluster());
  std::string tmpl = (std::filesystem::temp_directory_path() / "etcd-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return support::Fail("mkdtemp failed");
  c->dir_ = tmpl;
  for (int i = 0; i < members; ++i) {
    auto client = FreePort();
    auto peer = FreePort();
    if (!client || !peer) return support::Fail("no free port");
    c->names_.push_back("m" + std::to_string(i));
    c->endpoints_.push_back("http://127.0.0.1:" + std::to_string(*client));
    c->peers_.push_back("http://127.0.0.1:" + std::to_string(*peer));
    c->pids_.push_back(0);
  }
  // All are spawned before any is waited for, as a new cluster needs a majority of its members to
  // elect a leader.
  for (int i = 0; i < members; ++i) ORV_RETURN_IF_ERROR(c->StartMember(i));
  EtcdStore store(c->endpoints_, std::chrono::milliseconds(500));
  for (int attempt = 0; attempt < 100; ++attempt) {
    // A write needs an elected leader, so its success shows that the cluster works and not merely
    // that a port is open.
    if (store.Put("/ready", "1", 0)) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return support::Fail("etcd did not answer within 10 s");
}

std::vector<std::string> EtcdCluster::args(int i) const {
  std::string initial;
  // Gives "m0=<peer 0>,m1=<peer 1>" and so on, the same text for each member, as etcd expects when
  // a cluster is first formed.
  for (size_t m = 0; m < names_.size(); ++m) {
    initial += (m ? "," : "") + names_[m] + "=" + peers_[m];
  }
  return {"etcd",
          "--name=" + names_[i],
          "--data-dir=" + dir_ + "/" + names_[i],
          "--listen-client-urls=" + endpoints_[i],
          "--advertise-client-urls=" + endpoints_[i],
          "--listen-peer-urls=" + peers_[i],
          "--initial-advertise-peer-urls=" + peers_[i],
          "--initial-cluster=" + initial,
          "--initial-cluster-state=new",
          "--initial-cluster-token=orv-test",
          "--heartbeat-interval=50",
          "--election-timeout=500",
          "--logger=zap",
          "--log-level=error"};
}

support::Status EtcdCluster::StartMember(int i) {
  if (pids_[i] != 0) return {};
  auto a = args(i);
  std::vector<char*> argv;
  // argv points into the strings of a, so a must stay alive and unchanged until the spawn.
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string log = dir_ + "/" + names_[i] + ".log";
  // Descriptor 1 is opened on the log first and then copied to 2, so both streams share it.
  // Appending keeps the output of an earlier run when a member is restarted.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "etcd", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return support::Fail("cannot start etcd (is etcd-server installed?)");
  pids_[i] = pid;
  return {};
}

void EtcdCluster::StopMember(int i) {
  if (pids_[i] == 0) return;
  kill(pids_[i], SIGTERM);
  int status = 0;
  // Waits for the exit and reaps the child, so its ports and data directory are released before a
  // restart. Clearing the id then keeps a second stop from signalling an unrelated process.
  waitpid(pids_[i], &status, 0);
  pids_[i] = 0;
}

std::string EtcdCluster::EndpointList() const {
  std::string out;
  for (const auto& e : endpoints_) out += (out.empty() ? "" : ",") + e;
  return out;
}

EtcdCluster::~EtcdCluster() {
  // Members must be gone before their data directory is removed, or they could still write to it.
  // The error code keeps remove_all from throwing out of the destructor on a filesystem error.
  for (size_t i = 0; i < pids_.size(); ++i) StopMember(static_cast<int>(i));
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace support::etcd
