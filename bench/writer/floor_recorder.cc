// The floor of the 64-camera benchmark: opens one RTSP session per address over TCP with the
// requests the writer sends (OPTIONS, DESCRIBE, SETUP interleaved, PLAY), then only copies the
// bytes of each connection into its own file, parsing nothing, until the time is up.
//
//   floor_recorder <out dir> <seconds> <rtsp://127.0.0.1:port/path>...
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::atomic<bool> stopping{false};

struct Conn {
  int fd = -1;
  int out = -1;
};

bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads one response (headers and Content-Length body); what follows stays in rest.
bool readResponse(int fd, std::string& rest, std::string& resp) {
  for (int i = 0; i < 1000; ++i) {
    size_t end = rest.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = 0;
      size_t at = rest.find("Content-Length:");
      if (at != std::string::npos && at < end) cl = std::strtoul(rest.c_str() + at + 15, nullptr, 10);
      if (rest.size() >= end + 4 + cl) {
        resp = rest.substr(0, end + 4 + cl);
        rest.erase(0, end + 4 + cl);
        return resp.starts_with("RTSP/1.0 200");
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    rest.append(buf, static_cast<size_t>(n));
  }
  return false;
}

bool open(const std::string& url, const std::string& file, Conn& c) {
  // rtsp://127.0.0.1:<port>/<path>
  size_t hp = url.find("://") + 3;
  size_t slash = url.find('/', hp);
  std::string host = url.substr(hp, slash - hp);
  int port = std::atoi(host.c_str() + host.find(':') + 1);
  c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  std::string rest, resp;
  auto req = [&](const std::string& method, const std::string& uri, const std::string& extra,
                 int cseq) {
    return sendAll(c.fd, method + " " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                             "\r\nUser-Agent: floor\r\n" + extra + "\r\n") &&
           readResponse(c.fd, rest, resp);
  };
  if (!req("OPTIONS", url, "", 1)) return false;
  if (!req("DESCRIBE", url, "Accept: application/sdp\r\n", 2)) return false;
  if (!req("SETUP", url + "/trackID=1", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n", 3))
    return false;
  size_t at = resp.find("Session:");
  if (at == std::string::npos) return false;
  std::string session = resp.substr(at + 8, resp.find_first_of(";\r", at) - at - 8);
  while (!session.empty() && session.front() == ' ') session.erase(0, 1);
  if (!req("PLAY", url, "Session: " + session + "\r\nRange: npt=0.000-\r\n", 4)) return false;
  c.out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (c.out < 0) return false;
  if (!rest.empty() && ::write(c.out, rest.data(), rest.size()) < 0) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: floor_recorder <out dir> <seconds> <url>...\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = [](int) { stopping = true; };
  sigaction(SIGTERM, &sa, nullptr);
  std::string dir = argv[1];
  int seconds = std::atoi(argv[2]);
  std::vector<Conn> conns;
  for (int i = 3; i < argc; ++i) {
    std::string url = argv[i];
    Conn c;
    if (!open(url, dir + "/" + url.substr(url.rfind('/') + 1) + ".bin", c)) {
      std::fprintf(stderr, "floor_recorder: %s: session failed\n", argv[i]);
      return 1;
    }
    conns.push_back(c);
  }
  std::vector<pollfd> fds;
  for (auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
  std::vector<char> buf(256 * 1024);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!stopping && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        fds[i].fd = -1;  // poll skips it from now on
        continue;
      }
      if (::write(conns[i].out, buf.data(), static_cast<size_t>(n)) != n) return 1;
    }
  }
  for (auto& c : conns) {
    ::close(c.fd);
    ::close(c.out);
  }
  return 0;
}
