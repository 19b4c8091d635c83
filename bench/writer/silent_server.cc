// A camera that accepts and never answers: listens on 127.0.0.1:<port>, takes every connection,
// reads and drops what the client sends, and closes its side only when the client has closed.
// One epoll loop for all of them, so a thousand such cameras cost it nothing. Prints the number
// of connections it accepted when it ends (SIGTERM, or <max seconds>).
//
//   silent_server <port> <max seconds>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {
std::atomic<bool> stopping{false};
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: silent_server <port> <max seconds>\n");
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = [](int) { stopping = true; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  int ep = ::epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = ls;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
  unsigned long accepted = 0;
  epoll_event got[256];
  char sink[4096];
  while (!stopping && std::chrono::steady_clock::now() < deadline) {
    int n = ::epoll_wait(ep, got, 256, 200);
    for (int i = 0; i < n; ++i) {
      int fd = got[i].data.fd;
      if (fd == ls) {
        for (int c; (c = ::accept4(ls, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
          ++accepted;
          epoll_event cev{};
          cev.events = EPOLLIN | EPOLLRDHUP;
          cev.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      ssize_t r = ::recv(fd, sink, sizeof sink, 0);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) ::close(fd);
    }
  }
  std::printf("accepted %lu\n", accepted);
  return 0;
}
