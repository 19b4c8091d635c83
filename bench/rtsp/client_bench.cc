// RTP packets per second through rtsp::Client to a handler, on loopback, over TCP interleaved and
// over UDP. The RTSP part is the scripted fake server; the media is sent here in batches
// (sendmmsg for UDP, large writes of many interleaved frames for TCP) so that the sender is not
// what is measured.
//
//   bench_rtsp_client [tcp|udp|both] [packets] [payload bytes]
//
// UDP runs twice: plain sendmmsg, then sendmmsg with UDP_SEGMENT (a cheaper sender).
//
// The figure is packets delivered per CPU second of the delivering task (RUSAGE_THREAD, read
// inside the handler). The sender's own CPU share is printed so one can tell whether it limits.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "media/rtsp/client.h"
#include "media/rtsp/message.h"
#include "media/rtsp/url.h"
#include "tests/support/fake_rtsp_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double threadCPU() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Snapshots taken by the handler every kEvery packets; reading rusage per packet would cost
// more than the delivery itself.
constexpr uint64_t kEvery = 4096;

struct Meter {
  std::atomic<uint64_t> Count{0};
  double FirstCPU = 0, lastCPU = 0;
  Clock::time_point FirstWall, LastWall;
  std::atomic<uint64_t> LastCount{0};
  uint64_t Bytes = 0;

  void Packet(size_t size) {
    Bytes += size;
    uint64_t n = Count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n == 1) {
      FirstCPU = threadCPU();
      FirstWall = Clock::now();
    } else if (n % kEvery == 0) {
      lastCPU = threadCPU();
      LastWall = Clock::now();
      LastCount.store(n, std::memory_order_release);
    }
  }
};

struct SenderStats {
  uint64_t Sent = 0;
  double Cpu = 0, wall = 0;
};

void putSeq(uint8_t* rtp, uint16_t seq) {
  rtp[2] = static_cast<uint8_t>(seq >> 8);
  rtp[3] = static_cast<uint8_t>(seq);
}

std::vector<uint8_t> packetTemplate(size_t payload) {
  std::vector<uint8_t> body(payload, 0x5a);
  body[0] = 0x7c;  // FU-A indicator, as most packets of a real stream
  body[1] = 0x05;
  return tests::MakeRTP(96, 0, 90000, 0x1234, false, body);
}

// Writes frames of 256 interleaved packets at a time on the RTSP connection.
SenderStats sendTCP(tests::FakeRTSPServer& server, uint64_t total, size_t payload,
                    Clock::time_point deadline) {
  constexpr size_t kBatch = 256;
  auto pkt = packetTemplate(payload);
  std::string frame = tests::Interleaved(0, pkt);
  std::string buf;
  for (size_t i = 0; i < kBatch; ++i) buf += frame;
  SenderStats st;
  double cpu0 = threadCPU();
  auto t0 = Clock::now();
  uint16_t seq = 0;
  while (st.Sent < total && Clock::now() < deadline) {
    size_t n = std::min<uint64_t>(kBatch, total - st.Sent);
    for (size_t i = 0; i < n; ++i)
      putSeq(reinterpret_cast<uint8_t*>(buf.data() + i * frame.size() + 4), seq++);
    if (!server.Send(std::string_view(buf.data(), n * frame.size()))) break;
    st.Sent += n;
  }
  st.Cpu = threadCPU() - cpu0;
  st.wall = secondsSince(t0);
  return st;
}

// sendmmsg from one socket on 127.0.0.1 to the client's RTP port; with UDP_SEGMENT each message
// carries many datagrams, so one system call sends hundreds of packets.
SenderStats sendUDP(uint16_t port, uint64_t total, size_t payload, Clock::time_point deadline,
                    bool gso) {
  constexpr size_t kMsgs = 16;
  SenderStats st;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return st;
  int sndbuf = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  auto pkt = packetTemplate(payload);
  const size_t segs = gso ? std::min<size_t>(64, 65000 / pkt.size()) : 1;
  const size_t perCall = kMsgs * segs;
  std::vector<uint8_t> buf(perCall * pkt.size());
  for (size_t i = 0; i < perCall; ++i)
    std::memcpy(buf.data() + i * pkt.size(), pkt.data(), pkt.size());
  std::vector<iovec> iov(kMsgs);
  std::vector<mmsghdr> msgs(kMsgs);
  alignas(cmsghdr) char ctl[kMsgs][CMSG_SPACE(sizeof(uint16_t))] = {};
  for (size_t i = 0; i < kMsgs; ++i) {
    iov[i] = {buf.data() + i * segs * pkt.size(), segs * pkt.size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = &to;
    msgs[i].msg_hdr.msg_namelen = sizeof to;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    if (gso) {
      msgs[i].msg_hdr.msg_control = ctl[i];
      msgs[i].msg_hdr.msg_controllen = sizeof ctl[i];
      cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t size = static_cast<uint16_t>(pkt.size());
      std::memcpy(CMSG_DATA(c), &size, sizeof size);
    }
  }
  double cpu0 = threadCPU();
  auto t0 = Clock::now();
  uint16_t seq = 0;
  while (st.Sent + perCall <= total && Clock::now() < deadline) {
    for (size_t i = 0; i < perCall; ++i)
      putSeq(buf.data() + i * pkt.size(), static_cast<uint16_t>(seq + i));
    int got = ::sendmmsg(fd, msgs.data(), kMsgs, 0);
    if (got <= 0) {
      if (errno == EINTR || errno == ENOBUFS || errno == EAGAIN) continue;
      std::fprintf(stderr, "sendmmsg: %s\n", std::strerror(errno));
      break;
    }
    // A partial call restarts the batch; the sequence numbers go on from what was sent.
    seq = static_cast<uint16_t>(seq + static_cast<size_t>(got) * segs);
    st.Sent += static_cast<uint64_t>(got) * segs;
  }
  st.Cpu = threadCPU() - cpu0;
  st.wall = secondsSince(t0);
  ::close(fd);
  return st;
}

int run(rtsp::Transport transport, uint64_t total, size_t payload, bool gso) {
  const char* name = transport == rtsp::Transport::TCP ? "tcp" : "udp";
  auto server =
      tests::FakeRTSPServer::Start([](const rtsp::Request& r) { return tests::StandardCamera(r); });
  if (!server) {
    std::fprintf(stderr, "%s: %s\n", name, server.error().Text().c_str());
    return 1;
  }
  rtsp::ClientSettings settings;
  settings.Transport = transport;
  rtsp::Client client(settings);
  auto u = rtsp::ParseURL((*server)->URL("/stream"));
  if (!u || !client.Start(u->Scheme, u->HostPort())) return 1;
  auto d = client.Describe(*u);
  if (!d) {
    std::fprintf(stderr, "%s: describe: %s\n", name, d.error().Text().c_str());
    return 1;
  }
  if (auto st = client.SetupAll(d->Desc.BaseURL, d->Desc.Medias); !st) {
    std::fprintf(stderr, "%s: setup: %s\n", name, st.error().Text().c_str());
    return 1;
  }
  Meter meter;
  if (!client.OnPacketRTPAny([&](const rtsp::Media&, const rtsp::Format&,
                                 const rtsp::RTPPacket& p) { meter.Packet(p.Payload.size()); }))
    return 1;
  if (auto st = client.Play(); !st) {
    std::fprintf(stderr, "%s: play: %s\n", name, st.error().Text().c_str());
    return 1;
  }
  uint16_t port = 0;
  if (transport == rtsp::Transport::UDP) {
    auto setup = (*server)->WaitForRequest("SETUP", 2s);
    if (!setup) return 1;
    auto t = rtsp::ParseTransportHeader(setup->Header.Get("Transport").value_or(""));
    if (!t || !t->ClientPorts) return 1;
    port = t->ClientPorts->first;
  }
  auto deadline = Clock::now() + 30s;
  SenderStats sent = transport == rtsp::Transport::TCP
                         ? sendTCP(**server, total, payload, deadline)
                         : sendUDP(port, total, payload, deadline, gso);
  // Lets the client drain what is in flight; bounded.
  uint64_t seen = 0;
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(50ms);
    uint64_t now = meter.Count.load();
    if (now == sent.Sent || (now == seen && i > 4)) break;
    seen = now;
  }
  client.Close();
  uint64_t n = meter.LastCount.load(std::memory_order_acquire);
  double cpu = meter.lastCPU - meter.FirstCPU;
  double wall = std::chrono::duration<double>(meter.LastWall - meter.FirstWall).count();
  if (n < 2 || cpu <= 0 || wall <= 0) {
    std::fprintf(stderr, "%s: too few packets delivered (%llu)\n", name,
                 static_cast<unsigned long long>(meter.Count.load()));
    return 1;
  }
  double perCPU = static_cast<double>(n - 1) / cpu;
  std::printf(
      "%s%s payload=%zuB sent=%llu delivered=%llu (%.1f%%)  %.0f packets/s per client CPU second  "
      "(%.0f packets/s wall, receiving task busy %.0f%%)  sender %.0f packets/s, busy %.0f%%\n",
      name, transport == rtsp::Transport::UDP ? (gso ? "(gso)" : "(sendmmsg)") : "", payload,
      static_cast<unsigned long long>(sent.Sent),
      static_cast<unsigned long long>(meter.Count.load()),
      100.0 * static_cast<double>(meter.Count.load()) /
          static_cast<double>(std::max<uint64_t>(sent.Sent, 1)),
      perCPU, static_cast<double>(n - 1) / wall, 100.0 * cpu / wall,
      static_cast<double>(sent.Sent) / sent.wall, 100.0 * sent.Cpu / sent.wall);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string which = argc > 1 ? argv[1] : "both";
  uint64_t total = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 3'000'000;
  size_t payload = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1400;
  total = std::clamp<uint64_t>(total, 10'000, 100'000'000);
  payload = std::clamp<size_t>(payload, 16, 1460);
  int rc = 0;
  if (which == "tcp" || which == "both") rc |= run(rtsp::Transport::TCP, total, payload, false);
  if (which == "udp" || which == "both") {
    rc |= run(rtsp::Transport::UDP, total, payload, false);
    rc |= run(rtsp::Transport::UDP, total, payload, true);
  }
  return rc;
}
