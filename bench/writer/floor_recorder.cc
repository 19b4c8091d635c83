// The floors of the writer benchmark: opens one RTSP session per address over TCP with the
// requests the writer sends (OPTIONS, DESCRIBE, SETUP interleaved, PLAY), then only copies the
// bytes of each connection into its own file, parsing nothing, until the time is up.
//
// Two ways to read: by default one poll() over every connection and one recv() and write() per
// readiness, so it wakes about once per packet; with --coalesce MS one epoll loop that drains
// every ready connection and then sleeps until MS after the pass began, letting packets pile up
// in the socket buffers, and writes each connection's bytes in 1 MiB blocks.
//
//   floor_recorder [--coalesce MS] <out dir> <seconds> <rtsp://127.0.0.1:port/path>...
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> stopping{false};

struct Conn {
  int fd = -1;
  int Out = -1;
  std::vector<char> Pending;  // coalescing mode: bytes not yet written
};

constexpr size_t kBlock = 1 << 20;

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
      if (at != std::string::npos && at < end)
        cl = std::strtoul(rest.c_str() + at + 15, nullptr, 10);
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

// Where to send SETUP: the media's control attribute (RFC 2326 C.1.1), absolute or relative to
// the address; the address itself without one.
std::string setupUri(const std::string& url, const std::string& sdp) {
  size_t media = sdp.find("\nm=");
  size_t at = sdp.find("a=control:", media == std::string::npos ? 0 : media);
  if (at == std::string::npos) return url;
  std::string control = sdp.substr(at + 10, sdp.find_first_of("\r\n", at) - at - 10);
  if (control.starts_with("rtsp://")) return control;
  return control == "*" ? url : url + "/" + control;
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
  if (!req("SETUP", setupUri(url, resp), "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n", 3))
    return false;
  size_t at = resp.find("Session:");
  if (at == std::string::npos) return false;
  std::string session = resp.substr(at + 8, resp.find_first_of(";\r", at) - at - 8);
  while (!session.empty() && session.front() == ' ') session.erase(0, 1);
  if (!req("PLAY", url, "Session: " + session + "\r\nRange: npt=0.000-\r\n", 4)) return false;
  c.Out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (c.Out < 0) return false;
  if (!rest.empty() && ::write(c.Out, rest.data(), rest.size()) < 0) return false;
  return true;
}

}  // namespace

bool flush(Conn& c) {
  if (c.Pending.empty()) return true;
  bool ok =
      ::write(c.Out, c.Pending.data(), c.Pending.size()) == static_cast<ssize_t>(c.Pending.size());
  c.Pending.clear();
  return ok;
}

int coalescing(std::vector<Conn>& conns, int intervalMs,
               std::chrono::steady_clock::time_point end) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < conns.size(); ++i) {
    ::fcntl(conns[i].fd, F_SETFL, ::fcntl(conns[i].fd, F_GETFL) | O_NONBLOCK);
    int sz = 4 << 20;
    ::setsockopt(conns[i].fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
    conns[i].Pending.reserve(kBlock + 256 * 1024);
  }
  std::vector<epoll_event> events(conns.size());
  std::vector<char> buf(256 * 1024);
  auto interval = std::chrono::milliseconds(intervalMs);
  while (!stopping && std::chrono::steady_clock::now() < end) {
    auto passStart = std::chrono::steady_clock::now();
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 200);
    for (int k = 0; k < n; ++k) {
      Conn& c = conns[events[k].data.u64];
      for (;;) {
        ssize_t got = ::recv(c.fd, buf.data(), buf.size(), 0);
        if (got <= 0) {
          if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
          }
          break;
        }
        c.Pending.insert(c.Pending.end(), buf.data(), buf.data() + got);
        if (c.Pending.size() >= kBlock && !flush(c)) return 1;
        if (static_cast<size_t>(got) < buf.size()) break;  // drained
      }
    }
    if (n > 0) std::this_thread::sleep_until(passStart + interval);
  }
  for (auto& c : conns)
    if (!flush(c)) return 1;
  ::close(ep);
  return 0;
}

int main(int argc, char** argv) {
  int coalesceMs = 0;
  if (argc > 2 && std::string(argv[1]) == "--coalesce") {
    coalesceMs = std::atoi(argv[2]);
    argv += 2;
    argc -= 2;
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: floor_recorder [--coalesce MS] <out dir> <seconds> <url>...\n");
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
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  if (coalesceMs > 0) {
    int rc = coalescing(conns, coalesceMs, deadline);
    for (auto& c : conns) {
      ::close(c.fd);
      ::close(c.Out);
    }
    return rc;
  }
  std::vector<pollfd> fds;
  for (auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
  std::vector<char> buf(256 * 1024);
  while (!stopping && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        fds[i].fd = -1;  // poll skips it from now on
        continue;
      }
      if (::write(conns[i].Out, buf.data(), static_cast<size_t>(n)) != n) return 1;
    }
  }
  for (auto& c : conns) {
    ::close(c.fd);
    ::close(c.Out);
  }
  return 0;
}
