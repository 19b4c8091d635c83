/*
 * Plays the server side of RTSP on loopback with one background thread, which polls the listening
 * socket and the clients, cuts their bytes into frames, records each request and writes back what
 * the test's script returns. Test threads look at the same state under mu_ and sleep on cv_ until
 * the loop reports a new request or a closed connection. A wake-up descriptor lets them interrupt
 * the poll for closing or shutdown. Free functions build the replies, RTP packets and sender
 * reports that tests send through it.
 */
#include "tests/support/fake_rtsp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "media/rtp/packet.h"

namespace tests {
namespace {

// Network byte order, high byte first: 0x1234 is appended as 0x12, 0x34. put32 builds on this by
// writing the upper half first.
void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  put16(v, static_cast<uint16_t>(x >> 16));
  put16(v, static_cast<uint16_t>(x));
}

// send may take only part of the data, so the rest is sent in further rounds. MSG_NOSIGNAL turns a
// write to a closed connection into an error return; without it SIGPIPE could end the test
// process.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// Content-Length appears only with a body, and lines in extra must come without their line break,
// which is added here. The connection stays open unless the script sets Close on the result.
FakeReply Respond(const rtsp::Request& req, int code, std::string_view reason,
                  std::vector<std::string> extra, std::string_view body) {
  std::string out = "RTSP/1.0 " + std::to_string(code) + " " + std::string(reason) + "\r\n";
  if (auto cseq = req.Header.Get("CSeq")) out += "CSeq: " + std::string(*cseq) + "\r\n";
  for (const auto& h : extra) out += h + "\r\n";
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return FakeReply{out, false};
}

std::string H264SDP() {
  return "v=0\r\n"
         "o=- 0 0 IN IP4 127.0.0.1\r\n"
         "s=fake\r\n"
         "t=0 0\r\n"
         "m=video 0 RTP/AVP 96\r\n"
         "a=rtpmap:96 H264/90000\r\n"
         "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAH5WoFAFuQA==,aM48gA==\r\n"
         "a=control:trackID=1\r\n";
}

FakeReply StandardCamera(const rtsp::Request& req, std::string_view publicMethods,
                         int sessionTimeout) {
  std::string session = "Session: 12345678";
  // For example 60 gives "Session: 12345678;timeout=60"; zero or less leaves the time-out out, so
  // the client has to use its default.
  if (sessionTimeout > 0) session += ";timeout=" + std::to_string(sessionTimeout);
  if (req.Method == "OPTIONS")
    return Respond(req, 200, "OK", {"Public: " + std::string(publicMethods)});
  if (req.Method == "DESCRIBE") {
    // The slash at the end matters: the SDP's relative control then resolves to
    // .../stream/trackID=1 instead of replacing the last path part.
    return Respond(req, 200, "OK",
                   {"Content-Type: application/sdp", "Content-Base: " + req.URI + "/"}, H264SDP());
  }
  if (req.Method == "SETUP") {
    std::string t(req.Header.Get("Transport").value_or(""));
    // client_port appears only in a UDP request, so an interleaved one is echoed unchanged. The
    // server ports are just text in the reply; SendUDP sends from udp_.
    if (t.find("client_port") != std::string::npos) t += ";server_port=40000-40001";
    return Respond(req, 200, "OK", {"Transport: " + t, session});
  }
  if (req.Method == "PLAY") return Respond(req, 200, "OK", {session});
  // GET_PARAMETER, TEARDOWN and any method not handled above get a plain 200 with the session.
  return Respond(req, 200, "OK", {session});
}

namespace {

// The loopback address of a family with a port.
std::pair<sockaddr_storage, socklen_t> loopback(bool ipv6, uint16_t port) {
  // Large enough for either family. The length returned is that of the real address type, which
  // bind and sendto expect.
  sockaddr_storage ss{};
  if (ipv6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    return {ss, sizeof a};
  }
  auto& a = reinterpret_cast<sockaddr_in&>(ss);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return {ss, sizeof a};
}

}  // namespace

support::Result<std::unique_ptr<FakeRTSPServer>> FakeRTSPServer::Start(Script script, bool ipv6) {
  // Owned from the start, so an early return runs the destructor, which closes whatever was opened
  // and skips descriptors still at -1.
  std::unique_ptr<FakeRTSPServer> s(new FakeRTSPServer());
  s->script_ = std::move(script);
  s->ipv6_ = ipv6;
  int family = ipv6 ? AF_INET6 : AF_INET;
  s->listen_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  s->udp_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  s->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->listen_ < 0 || s->udp_ < 0 || s->wake_ < 0) {
    return support::Fail(support::SysError("socket", "fake server", errno));
  }
  auto [addr, addrLen] = loopback(ipv6, 0);
  if (::bind(s->listen_, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0 ||
      ::listen(s->listen_, 8) != 0) {
    return support::Fail(support::SysError("listen", ipv6 ? "::1" : "127.0.0.1", errno));
  }
  ::bind(s->udp_, reinterpret_cast<sockaddr*>(&addr), addrLen);
  // udp_ was bound while addr still held port 0, so it has a port of its own. getsockname then
  // overwrites addr with the port the kernel chose for listening.
  socklen_t len = addrLen;
  ::getsockname(s->listen_, reinterpret_cast<sockaddr*>(&addr), &len);
  s->port_ = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6&>(addr).sin6_port)
                  : ntohs(reinterpret_cast<sockaddr_in&>(addr).sin_port);
  // The thread starts last, when all fields it reads are set. The raw pointer stays valid because
  // the object never moves and its destructor joins the thread.
  FakeRTSPServer* raw = s.get();
  s->task_ = std::jthread([raw](std::stop_token st) { raw->loop(st); });
  return s;
}

FakeRTSPServer::~FakeRTSPServer() {
  // The order matters: ask for the stop, wake the poll so it need not run out its 200 ms, join,
  // and only then close descriptors the loop was using.
  task_.request_stop();
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  if (task_.joinable()) task_.join();
  for (int fd : conns_) ::close(fd);
  for (int fd : {listen_, udp_, wake_}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string FakeRTSPServer::URL(std::string_view path) const {
  return std::string(ipv6_ ? "rtsp://[::1]:" : "rtsp://127.0.0.1:") + std::to_string(port_) +
         std::string(path);
}

void FakeRTSPServer::loop(std::stop_token stop) {
  // Bytes received but not yet parsed, per connection. Only the loop's thread touches them, so no
  // lock is needed.
  std::map<int, std::string> buffers;
  rtsp::Limits limits;
  while (!stop.stop_requested()) {
    // Slots 0 and 1 are fixed and clients start at 2. The list is rebuilt each round, so a
    // connection accepted below is first polled in the next one.
    std::vector<pollfd> fds{{wake_, POLLIN, 0}, {listen_, POLLIN, 0}};
    {
      std::lock_guard lock(mu_);
      if (closeAll_) {
        for (int fd : conns_) ::close(fd);
        conns_.clear();
        closeAll_ = false;
        cv_.notify_all();
      }
      for (int fd : conns_) fds.push_back({fd, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    if (fds[1].revents & POLLIN) {
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        std::lock_guard lock(mu_);
        conns_.push_back(c);
        ++accepted_;
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      int fd = fds[i].fd;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      bool closeIt = n <= 0;
      if (n > 0) buffers[fd].append(buf, static_cast<size_t>(n));
      // One read may hold several frames or only part of one. Whole frames are handled in turn,
      // and an incomplete rest waits in the buffer for the next read.
      while (!closeIt) {
        auto parsed = rtsp::ParseFrame(buffers[fd], limits);
        if (!parsed || !*parsed) break;
        buffers[fd].erase(0, (*parsed)->Consumed);
        auto* req = std::get_if<rtsp::Request>(&(*parsed)->Value);
        if (req == nullptr) {  // RTCP from the client
          std::lock_guard lock(mu_);
          // cv_ is not notified, as no wait looks at this count.
          ++interleaved_;
          continue;
        }
        {
          std::lock_guard lock(mu_);
          // Recorded before the script runs, so WaitForRequest can return before the reply has
          // been written.
          requests_.push_back(*req);
          cv_.notify_all();
        }
        // Called without mu_, on the loop's thread, so a script may itself use methods such as
        // Send or Requests that take the lock.
        FakeReply reply = script_(*req);
        if (!reply.Bytes.empty()) writeAll(fd, reply.Bytes);
        closeIt = reply.Close;
      }
      if (closeIt) {
        // The kernel reuses descriptor numbers, so leftover bytes must not reach a later
        // connection with the same number.
        buffers.erase(fd);
        std::lock_guard lock(mu_);
        std::erase(conns_, fd);
        ::close(fd);
        cv_.notify_all();
      }
    }
  }
}

support::Result<rtsp::Request> FakeRTSPServer::WaitForRequest(std::string_view method,
                                                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  size_t found = SIZE_MAX;
  // taken_ holds indexes into requests_, which only grows, so they stay valid. With SETUP at 2 and
  // 3, the first wait returns 2 and the second 3.
  bool ok = cv_.wait_for(lock, timeout, [&] {
    for (size_t i = 0; i < requests_.size(); ++i) {
      if (requests_[i].Method == method &&
          std::find(taken_.begin(), taken_.end(), i) == taken_.end()) {
        found = i;
        return true;
      }
    }
    return false;
  });
  if (!ok) {
    std::string seen;
    for (const auto& r : requests_) seen += " " + r.Method;
    return support::Fail("no " + std::string(method) + " request within " +
                         std::to_string(timeout.count()) + "ms; seen:" + seen);
  }
  taken_.push_back(found);
  return requests_[found];
}

int FakeRTSPServer::InterleavedReceived() {
  std::lock_guard lock(mu_);
  return interleaved_;
}

std::vector<rtsp::Request> FakeRTSPServer::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

int FakeRTSPServer::Connections() {
  std::lock_guard lock(mu_);
  return accepted_;
}

support::Status FakeRTSPServer::WaitForDisconnect(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // accepted_ > 0 keeps the wait from succeeding before the client has connected at all.
  if (!cv_.wait_for(lock, timeout, [&] { return accepted_ > 0 && conns_.empty(); })) {
    return support::Fail("client still connected after " + std::to_string(timeout.count()) + "ms");
  }
  return {};
}

support::Status FakeRTSPServer::Send(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (conns_.empty()) return support::Fail("no connection to send on");
  if (!writeAll(conns_.back(), bytes)) return support::Fail("send failed");
  return {};
}

support::Status FakeRTSPServer::SendUDP(uint16_t port, std::span<const uint8_t> data) {
  auto [to, len] = loopback(ipv6_, port);
  if (::sendto(udp_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), len) < 0) {
    return support::Fail(support::SysError("sendto", std::to_string(port), errno));
  }
  return {};
}

support::Status FakeRTSPServer::SendUDPFrom(const std::string& ip, uint16_t port,
                                            std::span<const uint8_t> data) {
  bool v6 = ip == "::1";
  if (!v6 && ip != "127.0.0.1") return support::Fail("loopback addresses only");
  // A fresh socket for each call, so the datagram comes from a different port than those of
  // SendUDP.
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return support::Fail(support::SysError("socket", ip, errno));
  auto [to, len] = loopback(v6, port);
  ssize_t n = ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), len);
  // Saved at once, because close may change errno.
  int err = errno;
  ::close(fd);
  if (n < 0) return support::Fail(support::SysError("sendto", ip, err));
  return {};
}

void FakeRTSPServer::CloseConnections() {
  std::lock_guard lock(mu_);
  // Only sets the flag and wakes the loop, which does the closing. Connections may still be open
  // on return; WaitForDisconnect tells when they are gone.
  closeAll_ = true;
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
}

std::vector<uint8_t> MakeRTP(uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc, bool marker,
                             std::span<const uint8_t> payload) {
  rtp::Packet p;
  p.Marker = marker;
  // The payload type has seven bits; the eighth bit of that byte is the marker.
  p.PayloadType = static_cast<uint8_t>(pt & 0x7f);
  p.SequenceNumber = seq;
  p.Timestamp = ts;
  p.SSRC = ssrc;
  p.Payload = payload;
  return rtp::MarshalPacket(p);
}

std::vector<uint8_t> MakeSenderReport(uint32_t ssrc, uint64_t ntp, uint32_t rtp) {
  std::vector<uint8_t> p{0x80, 200};
  // The length field counts 32-bit words minus one: 28 bytes are 7 words, so 6.
  put16(p, 6);
  put32(p, ssrc);
  // The upper half is whole seconds and the lower half the fraction, so 1.5 s is 1 followed by
  // 0x80000000.
  put32(p, static_cast<uint32_t>(ntp >> 32));
  put32(p, static_cast<uint32_t>(ntp));
  put32(p, rtp);
  put32(p, 0);
  put32(p, 0);
  return p;
}

std::string Interleaved(uint8_t channel, std::span<const uint8_t> data) {
  // The length has 16 bits, high byte first, so 300 bytes give 0x01, 0x2c. Data must not exceed
  // 65535 bytes.
  std::string out = {'$', static_cast<char>(channel), static_cast<char>(data.size() >> 8),
                     static_cast<char>(data.size())};
  out.append(reinterpret_cast<const char*>(data.data()), data.size());
  return out;
}

}  // namespace tests
