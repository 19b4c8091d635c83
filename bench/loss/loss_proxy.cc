// A loss injector in front of an RTSP camera, for the loss benchmark (see run.sh):
//   bench_loss_proxy <listen port> <camera port> <loss percent> <seed>
// Relays each RTSP connection to the camera on 127.0.0.1. A SETUP's client_port is replaced by
// a pair of relay ports (and put back in the answer), so the camera's RTP and RTCP come to the
// relay, which passes them on to the client's ports, dropping RTP packets at the given rate.
// Whether a packet is dropped depends only on the seed and its sequence number, so sessions of
// one shared stream (recorders side by side) lose the same packets. Only loopback; ends on
// SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int udpSocket(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return fd;
}

bool writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

struct Relay {
  int Rtp = -1, rtcp = -1;
  uint16_t RtpPort = 0, rtcpPort = 0;
  uint16_t ClientRTP = 0, clientRTCP = 0;
};

std::atomic<uint64_t> gSent{0}, gDropped{0};

// A uniform value in [0, 100) from the seed and a sequence number (splitmix64).
double draw(uint32_t seed, uint16_t seq) {
  uint64_t z = (uint64_t{seed} << 16 | seq) + 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) / static_cast<double>(1ull << 53) * 100;
}

// RTP from the camera to the client, losing some; RTCP passed on.
void relayLoop(std::shared_ptr<Relay> r, double loss, uint32_t seed,
               const std::atomic<bool>& done) {
  pollfd fds[2] = {{r->Rtp, POLLIN, 0}, {r->rtcp, POLLIN, 0}};
  char buf[65536];
  sockaddr_in toRTP = loopback(r->ClientRTP), toRTCP = loopback(r->clientRTCP);
  while (!done) {
    if (::poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      const bool rtp = i == 0 && n >= 4;
      const auto seq = rtp ? static_cast<uint16_t>(uint8_t(buf[2]) << 8 | uint8_t(buf[3])) : 0;
      if (rtp && draw(seed, seq) < loss) {
        ++gDropped;
        continue;
      }
      if (i == 0) ++gSent;
      const sockaddr_in& to = i == 0 ? toRTP : toRTCP;
      ::sendto(fds[i].fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to);
    }
  }
}

// One message's header block (up to the empty line) and its body, from a stream buffer.
bool takeMessage(std::string& buf, std::string& out) {
  auto end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  size_t body = 0;
  std::smatch m;
  std::string head = buf.substr(0, end + 4);
  static const std::regex kLength("Content-Length:\\s*(\\d+)", std::regex::icase);
  if (std::regex_search(head, m, kLength)) body = std::stoul(m[1]);
  if (buf.size() < head.size() + body) return false;
  out = buf.substr(0, head.size() + body);
  buf.erase(0, out.size());
  return true;
}

void session(int client, uint16_t cameraPort, double loss, uint32_t seed) {
  int camera = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(cameraPort);
  if (::connect(camera, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(client);
    return;
  }
  std::atomic<bool> done{false};
  std::vector<std::shared_ptr<Relay>> relays;
  std::vector<std::thread> tasks;
  static const std::regex kClientPort("client_port=(\\d+)-(\\d+)");
  std::string fromClient, fromCamera, msg;
  pollfd fds[2] = {{client, POLLIN, 0}, {camera, POLLIN, 0}};
  char buf[65536];
  uint32_t n = 0;
  while (!done) {
    if (::poll(fds, 2, 500) <= 0) continue;
    for (int i = 0; i < 2 && !done; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        done = true;
        break;
      }
      (i == 0 ? fromClient : fromCamera).append(buf, static_cast<size_t>(got));
    }
    while (!done && takeMessage(fromClient, msg)) {
      std::smatch m;
      if (msg.starts_with("SETUP") && std::regex_search(msg, m, kClientPort)) {
        auto r = std::make_shared<Relay>();
        r->ClientRTP = static_cast<uint16_t>(std::stoi(m[1]));
        r->clientRTCP = static_cast<uint16_t>(std::stoi(m[2]));
        r->Rtp = udpSocket(r->RtpPort);
        r->rtcp = udpSocket(r->rtcpPort);
        msg = std::regex_replace(
            msg, kClientPort,
            "client_port=" + std::to_string(r->RtpPort) + "-" + std::to_string(r->rtcpPort));
        relays.push_back(r);
        tasks.emplace_back(relayLoop, r, loss, seed + n++, std::cref(done));  // per media
      }
      if (!writeAll(camera, msg)) done = true;
    }
    while (!done && takeMessage(fromCamera, msg)) {
      for (const auto& r : relays) {
        std::string ours =
            "client_port=" + std::to_string(r->RtpPort) + "-" + std::to_string(r->rtcpPort);
        if (auto at = msg.find(ours); at != std::string::npos) {
          msg.replace(
              at, ours.size(),
              "client_port=" + std::to_string(r->ClientRTP) + "-" + std::to_string(r->clientRTCP));
        }
      }
      if (!writeAll(client, msg)) done = true;
    }
  }
  for (auto& t : tasks) t.join();
  for (const auto& r : relays) ::close(r->Rtp), ::close(r->rtcp);
  ::close(camera);
  ::close(client);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <listen port> <camera port> <loss percent> <seed>\n", argv[0]);
    return 2;
  }
  auto listenPort = static_cast<uint16_t>(std::atoi(argv[1]));
  auto cameraPort = static_cast<uint16_t>(std::atoi(argv[2]));
  double loss = std::atof(argv[3]);
  auto seed = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
  std::signal(SIGPIPE, SIG_IGN);
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(listenPort);
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 16) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("READY\n");
  std::fflush(stdout);
  for (;;) {
    int c = ::accept(l, nullptr, nullptr);
    if (c < 0) break;
    std::thread(session, c, cameraPort, loss, seed).detach();
  }
  return 0;
}
