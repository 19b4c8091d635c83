/*
 * Opens TCP or TLS client connections and UDP socket pairs, all on non-blocking descriptors. Dial
 * resolves the host, connects, and runs the handshake when TLS settings are given. After that,
 * Read and Write share one pattern: try the transfer first, and poll for the socket only when it
 * would block, until a deadline fixed on entry. The TLS object is shared between Read and Write,
 * so each OpenSSL call there runs under a mutex that is released before polling. UDP receives
 * never wait, so their callers are expected to poll the descriptor themselves. Failures come back
 * as result values, except that UDP sends and wake-ups report nothing.
 */
#include "media/rtsp/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>

namespace rtsp {
namespace {

int pollMillis(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 0) return 0;
  if (ms > 60'000) return 60'000;
  return static_cast<int>(ms) + (d > std::chrono::milliseconds(ms) ? 1 : 0);
}

// Waits for events on fd until the deadline; false on time-out.
support::Result<bool> waitFor(int fd, short events,
                              std::chrono::steady_clock::time_point deadline) {
  // The time left is recomputed on each pass, so a signal that interrupts poll() does not extend
  // the wait.
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, pollMillis(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::Fail(support::SysError("poll", "", errno));
    }
    // An error or hang-up on the socket also counts as ready. The caller learns of it from its
    // next call on the descriptor.
    if (n > 0) return true;
  }
}

// Takes the oldest entry of this thread's OpenSSL error queue for the text, then empties the
// queue. A leftover entry would make SSL_get_error misjudge a later call on the same thread.
std::string sslError(std::string_view what) {
  std::string text(what);
  if (unsigned long e = ERR_get_error(); e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

// OpenSSL writes to the socket with write(), which raises SIGPIPE on a connection the peer
// closed. The signal is held back on this thread during the call and a pending one consumed,
// so that the error comes back as a value instead of ending the process.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was pending before the guard belongs to someone else, so the destructor must
    // leave it in place.
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      timespec zero{0, 0};
      // The zero time-out makes this take what is pending without waiting. It has to happen before
      // the mask is restored, because unblocking with the signal still pending would deliver it.
      while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool wasPending_ = false;
};

}  // namespace

// One static object, built on the first call, serves all callers, so a Read that runs out of time
// can be told apart from other failures.
const support::Error& ErrReadTimeout() {
  static const support::Error e("read timeout");
  return e;
}

bool Address::SameHost(const Address& other) const {
  if (Family() != other.Family()) {
    // An IPv4 peer seen through an IPv6 socket arrives as ::ffff:a.b.c.d.
    const Address* v4 = Family() == AF_INET ? this : &other;
    const Address* v6 = Family() == AF_INET6 ? this : &other;
    // Two different families can match only as one IPv4 and one IPv6 address; an unset address
    // matches neither.
    if (v4->Family() != AF_INET || v6->Family() != AF_INET6) return false;
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(v6->Storage);
    const auto& a4 = reinterpret_cast<const sockaddr_in&>(v4->Storage);
    // In a mapped address, bytes 0 to 11 are the fixed prefix and bytes 12 to 15 hold the IPv4
    // address, in the same network order as sin_addr.
    return IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr) &&
           std::memcmp(&a6.sin6_addr.s6_addr[12], &a4.sin_addr, 4) == 0;
  }
  if (Family() == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(Storage).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(other.Storage).sin_addr.s_addr;
  }
  if (Family() == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(Storage).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(other.Storage).sin6_addr, 16) == 0;
  }
  return false;
}

// Works on a copy and leaves this address alone. For a family other than IPv4 or IPv6 the copy
// comes back unchanged.
Address Address::WithPort(uint16_t port) const {
  Address a = *this;
  if (Family() == AF_INET) reinterpret_cast<sockaddr_in&>(a.Storage).sin_port = htons(port);
  if (Family() == AF_INET6) reinterpret_cast<sockaddr_in6&>(a.Storage).sin6_port = htons(port);
  return a;
}

// IPv6 addresses are put in brackets so that the colon before the port stays unambiguous. An
// address of any other family, such as a default-constructed one, gives "?".
std::string Address::String() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (Family() == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(Storage);
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
  }
  if (Family() == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(Storage);
    inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a.sin6_port));
  }
  return "?";
}

// The descriptor is closed after this body, when fd_ is destroyed. SSL_set_fd does not hand over
// ownership, so SSL_free leaves the socket open and it is closed once.
Conn::~Conn() {
  if (ssl_ != nullptr) SSL_free(static_cast<SSL*>(ssl_));
  if (sslCtx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
}

support::Result<std::unique_ptr<Conn>> Conn::Dial(const std::string& host, uint16_t port,
                                                  Duration timeout, const TLSSettings* tls) {
  // One deadline covers the connection attempts to all addresses and the handshake, so a slow
  // first address leaves less time for the next.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return support::Fail("lookup " + host + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, ::freeaddrinfo);
  // Keeps the error of the latest failed address; it is returned only if no address connects.
  std::optional<support::Error> last;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    support::UniqueFd fd(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      last = support::SysError("socket", host, errno);
      continue;
    }
    std::string where = host + ":" + service;
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      // A non-blocking connect normally reports EINPROGRESS and finishes in the background; other
      // errors rule out this address at once.
      if (errno != EINPROGRESS) {
        last = support::SysError("dial", where, errno);
        continue;
      }
      auto ready = waitFor(fd.get(), POLLOUT, deadline);
      if (!ready) return support::Fail(ready.error());
      if (!*ready) {
        last = support::Error("dial " + where + ": i/o timeout");
        continue;
      }
      // The socket turns writable whether the connect succeeded or failed, so the outcome has to
      // be fetched from SO_ERROR.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = support::SysError("dial", where, err);
        continue;
      }
    }
    // Turns off Nagle's algorithm, so small requests go out without waiting for earlier data to be
    // acknowledged.
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::unique_ptr<Conn> c(new Conn());
    c->fd_ = std::move(fd);
    std::memcpy(&c->remote_.Storage, ai->ai_addr, ai->ai_addrlen);
    c->remote_.Length = ai->ai_addrlen;
    if (tls != nullptr) {
      // The handshake gets only what is left of the time. Its failure ends Dial without trying
      // further addresses, and destroying c releases the socket and the TLS objects.
      auto st = c->handshake(host, deadline - std::chrono::steady_clock::now(), *tls);
      if (!st) return support::Fail(st.error());
    }
    return c;
  }
  return support::Fail(last.value_or(support::Error("dial " + host + ": no address")));
}

support::Status Conn::handshake(const std::string& host, Duration timeout, const TLSSettings& tls) {
  const bool verify = tls.Verify;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return support::Fail(sslError("TLS setup"));
  // Stored in the member at once, as ssl_ is below, so the destructor frees it on every early
  // return from here on.
  sslCtx_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (verify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // The system's certificates are loaded first and CAFile is added to them, not used in their
    // place.
    SSL_CTX_set_default_verify_paths(ctx);
    if (!tls.CAFile.empty() &&
        SSL_CTX_load_verify_locations(ctx, tls.CAFile.c_str(), nullptr) != 1) {
      return support::Fail(sslError("TLS CA file " + tls.CAFile));
    }
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return support::Fail(sslError("TLS setup"));
  ssl_ = ssl;
  SSL_set_fd(ssl, fd_.get());
  in6_addr probe6;
  in_addr probe4;
  // Whether host is an IP literal decides two things: SNI is sent only for names, since the
  // extension does not allow literals, and the certificate is matched against its IP entries or
  // its host names accordingly.
  bool isIP = inet_pton(AF_INET, host.c_str(), &probe4) == 1 ||
              inet_pton(AF_INET6, host.c_str(), &probe6) == 1;
  if (!isIP) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (isIP) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    }
  }
  for (;;) {
    // A new guard for each pass, alive until the pass ends; SSL_connect writes to the socket and
    // could raise SIGPIPE.
    SigpipeGuard guard;
    int rc = SSL_connect(ssl);
    if (rc == 1) return {};
    int err = SSL_get_error(ssl, rc);
    // TLS may need to read or write at any step of the handshake, so OpenSSL says which event to
    // wait for. A value of 0 means the handshake has failed for good.
    short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) {
      // A rejected certificate is reported with its specific reason, which says more than the
      // general handshake error.
      long v = SSL_get_verify_result(ssl);
      if (v != X509_V_OK) {
        return support::Fail(std::string("TLS handshake: certificate: ") +
                             X509_verify_cert_error_string(v));
      }
      return support::Fail(sslError("TLS handshake"));
    }
    auto ready = waitFor(fd_.get(), events, deadline);
    if (!ready) return support::Fail(ready.error());
    if (!*ready) return support::Fail("TLS handshake: i/o timeout");
  }
}

// Trying to read before polling matters for TLS: OpenSSL may already hold decrypted bytes that
// poll() on the socket cannot see. It also means that a zero timeout still returns data that is
// ready.
support::Result<size_t> Conn::Read(char* buf, size_t size, Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ssl_ != nullptr) {
      // Lock and guard end with this block, so a Write on another thread can proceed while this
      // one waits in poll().
      std::unique_lock lock(sslMu_);
      SigpipeGuard guard;
      int n =
          SSL_read(static_cast<SSL*>(ssl_), buf, static_cast<int>(std::min<size_t>(size, 1 << 20)));
      if (n > 0) return static_cast<size_t>(n);
      int err = SSL_get_error(static_cast<SSL*>(ssl_), n);
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        // A connection that ends without the TLS closing message can show up this way, and is
        // reported as closed like a regular end.
        if (err == SSL_ERROR_SYSCALL && n == 0) return 0;
        return support::Fail(sslError("TLS read"));
      }
    } else {
      ssize_t n = ::recv(fd_.get(), buf, size, 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return support::Fail(support::SysError("read", remote_.String(), errno));
      }
    }
    pollfd p{fd_.get(), POLLIN, 0};
    auto left = deadline - std::chrono::steady_clock::now();
    // Checked after the attempt, so the time-out is reported only when the latest try found
    // nothing.
    if (left <= Duration::zero()) return support::Fail(ErrReadTimeout());
    int n = ::poll(&p, 1, pollMillis(left));
    if (n < 0 && errno != EINTR) return support::Fail(support::SysError("poll", "", errno));
  }
}

// Loops until all of data is handed over, since a single call may take only part. After an error
// or time-out some of the bytes may already be sent, and the caller is not told how many. Empty
// data succeeds at once.
support::Status Conn::Write(std::string_view data, Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!data.empty()) {
    short wait = POLLOUT;
    if (ssl_ != nullptr) {
      std::unique_lock lock(sslMu_);
      SigpipeGuard guard;
      // OpenSSL requires an unfinished write to be repeated with the same data. That holds here
      // because data moves forward only after a success, so the retry passes the same pointer and
      // length.
      int n = SSL_write(static_cast<SSL*>(ssl_), data.data(),
                        static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      int err = SSL_get_error(static_cast<SSL*>(ssl_), n);
      if (err == SSL_ERROR_WANT_READ) {
        // TLS can need incoming data before it can go on writing; waiting for writability would
        // then return at once and spin.
        wait = POLLIN;
      } else if (err != SSL_ERROR_WANT_WRITE) {
        return support::Fail(sslError("TLS write"));
      }
    } else {
      // MSG_NOSIGNAL does for plain TCP what SigpipeGuard does for TLS: a closed connection gives
      // EPIPE instead of a signal.
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return support::Fail(support::SysError("write", remote_.String(), errno));
      }
    }
    auto ready = waitFor(fd_.get(), wait, deadline);
    if (!ready) return support::Fail(ready.error());
    if (!*ready) return support::Fail("write " + remote_.String() + ": i/o timeout");
  }
  return {};
}

// Takes no lock, so it does not wait for a Read or Write in progress. The descriptor stays open
// until destruction, so its number cannot be reused while another thread is still using it.
void Conn::Shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

support::Result<UDPSocket> UDPSocket::Bind(int family, uint16_t port) {
  UDPSocket s;
  s.fd_ = support::UniqueFd(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.fd_) return support::Fail(support::SysError("socket", "udp", errno));
  // A larger receive buffer rides out bursts of a key frame (several hundred packets).
  int size = 4 << 20;
  ::setsockopt(s.fd_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    len = sizeof a;
  }
  if (::bind(s.fd_.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return support::Fail(support::SysError("bind", "udp port " + std::to_string(port), errno));
  }
  // getsockname needs the full buffer size on input. It is asked because port 0 lets the kernel
  // choose, and port_ must hold the real number.
  len = sizeof ss;
  ::getsockname(s.fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  s.port_ = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port)
                               : ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
  return s;
}

support::Result<size_t> UDPSocket::Receive(uint8_t* buf, size_t size, Address& from) {
  for (;;) {
    // recvfrom overwrites the length with the size of the sender's address, so it is set again
    // before each try.
    from.Length = sizeof from.Storage;
    ssize_t n = ::recvfrom(fd_.get(), buf, size, 0, reinterpret_cast<sockaddr*>(&from.Storage),
                           &from.Length);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    // ICMP port unreachable of an earlier send shows up here on Linux; not fatal.
    if (errno == ECONNREFUSED) continue;
    return support::Fail(support::SysError("read", "udp", errno));
  }
}

// Fetches several datagrams with one system call. The count is the smallest of both spans and 64,
// so sizes of 100 and from of 80 still give at most 64. The buffer at slots must hold that many
// times slot bytes. A return of 0 means nothing was queued.
support::Result<size_t> UDPSocket::ReceiveBatch(uint8_t* slots, size_t slot,
                                                std::span<size_t> sizes, std::span<Address> from) {
  constexpr size_t kMaxBatch = 64;
  size_t n = std::min({sizes.size(), from.size(), kMaxBatch});
  mmsghdr msgs[kMaxBatch];
  iovec iov[kMaxBatch];
  for (size_t i = 0; i < n; ++i) {
    // Each message points at its own slot and writes the sender straight into from; with a slot of
    // 1500 bytes, datagram 2 starts at byte 3000.
    iov[i] = {slots + i * slot, slot};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &from[i].Storage;
    msgs[i].msg_hdr.msg_namelen = sizeof from[i].Storage;
  }
  for (;;) {
    int got = ::recvmmsg(fd_.get(), msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    if (got >= 0) {
      for (int i = 0; i < got; ++i) {
        from[i].Length = msgs[i].msg_hdr.msg_namelen;
        bool truncated = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
        // A cut-off datagram still counts in the return value, so the indexes of sizes, from and
        // slots stay aligned. Callers have to skip entries of size 0.
        sizes[i] = truncated ? 0 : msgs[i].msg_len;
      }
      return static_cast<size_t>(got);
    }
    // Reading a pending ECONNREFUSED clears it, so the retry moves on to the queued datagrams.
    if (errno == EINTR || errno == ECONNREFUSED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return support::Fail(support::SysError("read", "udp", errno));
  }
}

// Sends without waiting or reporting: a datagram that cannot be sent now is dropped, as UDP may
// lose it anyway.
void UDPSocket::SendTo(std::span<const uint8_t> data, const Address& to) {
  ::sendto(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&to.Storage), to.Length);
}

support::Result<std::pair<UDPSocket, UDPSocket>> BindUDPPair(int family) {
  // A generator for each thread, because mt19937 must not be used from several threads without a
  // lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  // Draws half the port number so that doubling always gives an even one: 5000 gives 10000 and
  // 32767 gives 65534, whose partner 65535 is still a valid port.
  std::uniform_int_distribution<int> pick(10000 / 2, 65534 / 2);
  std::optional<support::Error> last;
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto port = static_cast<uint16_t>(pick(rng) * 2);
    auto rtp = UDPSocket::Bind(family, port);
    if (!rtp) {
      last = rtp.error();
      continue;
    }
    auto rtcp = UDPSocket::Bind(family, static_cast<uint16_t>(port + 1));
    if (!rtcp) {
      last = rtcp.error();
      // Leaving this pass destroys rtp and frees its port, so the next attempt starts over with a
      // new random pair.
      continue;
    }
    return std::pair<UDPSocket, UDPSocket>(std::move(*rtp), std::move(*rtcp));
  }
  return support::Fail(last.value_or(support::Error("no free UDP port pair")));
}

Waker::Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

// Adds 1 to the eventfd counter, which makes the descriptor readable; several wakes before a read
// merge into one. The write fails with EAGAIN only when the counter is near its maximum, and then
// the descriptor is readable already, so the result can be ignored. It stays readable until
// someone reads the counter through Get().
void Waker::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
}

}  // namespace rtsp
