// Cameras for the writer benchmark: replays an H.264 Annex B file at 25 access units per second
// to every RTSP session on 127.0.0.1, packetised as RTP (single NAL unit or FU-A, RFC 6184).
// Like a camera, it spreads the packets of each access unit evenly over the frame interval and
// sends one packet per send() (one interleaved frame over TCP, one datagram over UDP), so that a
// receiver that wakes per packet pays for it here as it would in the field. Paths are
// /<group>/<camera>, the group being words joined by '-': with "tcp" it refuses UDP (461) so a
// client that tries UDP first falls back to TCP. Each session gets exactly <units> access units
// from the start of the file (looping), then nothing more. With <cut seconds>, the sessions of a
// group with "close" or "mute" are cut at every multiple of that many seconds since the start:
// "close" closes the connection, "mute" stops sending and answering but keeps it open, as a
// camera that hangs. Lines on stdout:
//   play <path>           when a session starts playing
//   sent <path> <units>   when it has finished (or was cut)
//
//   replay_server <file.h264> <port> <units> <max seconds> [<cut seconds>]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/h264/annexb.h"
#include "media/h264/nalu.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
constexpr size_t kMaxPayload = 1400;
constexpr auto kFrame = std::chrono::milliseconds(40);
constexpr int kPacers = 8;
constexpr auto kPacerTick = std::chrono::microseconds(500);
// A pacer that fell behind catches up by at most this many packets per session and pass.
constexpr int kMaxCatchUp = 64;

std::atomic<bool> stopping{false};

struct AccessUnit {
  std::vector<Bytes> Payloads;  // RTP payloads in order; the last one carries the marker
};

std::vector<AccessUnit> loadUnits(const std::string& path, Bytes& sps, Bytes& pps) {
  std::ifstream in(path, std::ios::binary);
  Bytes f((std::istreambuf_iterator<char>(in)), {});
  std::vector<AccessUnit> units;
  std::vector<Bytes> cur;
  bool curHasVCL = false;
  auto flush = [&] {
    if (cur.empty()) return;
    AccessUnit au;
    for (auto& n : cur) {
      if (n.size() <= kMaxPayload) {
        au.Payloads.push_back(n);
        continue;
      }
      uint8_t hdr = n[0];
      size_t off = 1;
      while (off < n.size()) {
        size_t len = std::min(kMaxPayload - 2, n.size() - off);
        Bytes p{static_cast<uint8_t>((hdr & 0xe0) | 28), static_cast<uint8_t>(hdr & 0x1f)};
        if (off == 1) p[1] |= 0x80;
        if (off + len == n.size()) p[1] |= 0x40;
        p.insert(p.end(), n.begin() + static_cast<long>(off),
                 n.begin() + static_cast<long>(off + len));
        au.Payloads.push_back(std::move(p));
        off += len;
      }
    }
    units.push_back(std::move(au));
    cur.clear();
    curHasVCL = false;
  };
  for (std::span<const uint8_t> unit : h264::SplitAnnexB(f)) {
    Bytes n(unit.begin(), unit.end());
    bool vcl = h264::IsType(n, h264::NaluType::kNonIdr) || h264::IsType(n, h264::NaluType::kIdr);
    if (h264::IsType(n, h264::NaluType::kSps)) sps = n;
    if (h264::IsType(n, h264::NaluType::kPps)) pps = n;
    // A new unit starts at a non-VCL unit after a slice, or at a slice with first_mb 0.
    if (curHasVCL && (!vcl || (n.size() > 1 && (n[1] & 0x80)))) flush();
    if (h264::IsType(n, h264::NaluType::kAccessUnitDelimiter)) continue;  // not sent
    cur.push_back(std::move(n));
    curHasVCL |= vcl;
  }
  flush();
  return units;
}

std::string base64(const Bytes& b) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string o;
  for (size_t i = 0; i < b.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(b[i]) << 16;
    if (i + 1 < b.size()) v |= static_cast<uint32_t>(b[i + 1]) << 8;
    if (i + 2 < b.size()) v |= b[i + 2];
    o += t[(v >> 18) & 63];
    o += t[(v >> 12) & 63];
    o += i + 1 < b.size() ? t[(v >> 6) & 63] : '=';
    o += i + 2 < b.size() ? t[v & 63] : '=';
  }
  return o;
}

enum class Cut { kNone, kClose, kMute };

struct Session {
  std::string Path;
  Cut CutBy = Cut::kNone;
  Clock::time_point CutAt;
  std::atomic<bool> Muted{false};
  int fd = -1;                          // RTSP connection
  std::shared_ptr<std::mutex> WriteMu;  // shared with the connection's replies
  bool Tcp = true;
  sockaddr_in To{};  // client RTP port when over UDP
  uint16_t Seq = 0;
  uint32_t Ssrc = 0;
  uint64_t Sent = 0;  // whole access units sent
  size_t Packet = 0;  // next packet of the unit being sent
  Clock::time_point UnitStart;
  std::atomic<bool> Playing{false};
  std::atomic<bool> Done{false};
  std::atomic<bool> Reported{false};
};

struct Server {
  std::vector<AccessUnit> Units;
  std::string SdpFmtp;
  uint64_t PerSession = 0;
  Clock::time_point Start = Clock::now();
  std::chrono::seconds CutPeriod{0};
  int Udp = -1;
  uint16_t UdpPort = 0;
  std::mutex Mu;  // guards sessions
  std::vector<std::shared_ptr<Session>> Sessions;
  std::atomic<uint64_t> Generation{0};  // bumped when sessions grows
  std::mutex OutMu;
};

bool writeAll(int fd, const void* data, size_t n) {
  auto p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void rtpHeader(uint8_t* h, bool marker, uint16_t seq, uint32_t ts, uint32_t ssrc) {
  h[0] = 0x80;
  h[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | 96);
  h[2] = static_cast<uint8_t>(seq >> 8);
  h[3] = static_cast<uint8_t>(seq);
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
}

// Sends the session's next packet; false when the client is gone.
bool sendPacket(Server& srv, Session& s, Bytes& buf) {
  const AccessUnit& au = srv.Units[s.Sent % srv.Units.size()];
  const Bytes& p = au.Payloads[s.Packet];
  bool marker = s.Packet + 1 == au.Payloads.size();
  uint32_t ts = static_cast<uint32_t>(s.Sent * 3600);
  if (s.Tcp) {
    size_t len = 12 + p.size();
    buf.resize(4 + len);
    buf[0] = '$';
    buf[1] = 0;
    buf[2] = static_cast<uint8_t>(len >> 8);
    buf[3] = static_cast<uint8_t>(len);
    rtpHeader(buf.data() + 4, marker, s.Seq++, ts, s.Ssrc);
    std::memcpy(buf.data() + 16, p.data(), p.size());
    std::lock_guard lock(*s.WriteMu);
    return s.fd >= 0 && writeAll(s.fd, buf.data(), buf.size());
  }
  buf.resize(12 + p.size());
  rtpHeader(buf.data(), marker, s.Seq++, ts, s.Ssrc);
  std::memcpy(buf.data() + 12, p.data(), p.size());
  ::sendto(srv.Udp, buf.data(), buf.size(), 0, reinterpret_cast<const sockaddr*>(&s.To),
           sizeof s.To);
  return true;
}

// When the session's next packet is due: packet i of n goes i/n of the way into its frame.
Clock::time_point packetDue(const Server& srv, const Session& s) {
  size_t n = srv.Units[s.Sent % srv.Units.size()].Payloads.size();
  return s.UnitStart + kFrame * static_cast<int64_t>(s.Packet) / static_cast<int64_t>(n);
}

void report(Server& srv, Session& s) {
  if (s.Reported.exchange(true)) return;
  std::lock_guard lock(srv.OutMu);
  std::printf("sent %s %llu\n", s.Path.c_str(), static_cast<unsigned long long>(s.Sent));
  std::fflush(stdout);
}

void pacer(Server& srv, int index) {
  Bytes buf;
  std::vector<std::shared_ptr<Session>> mine;
  uint64_t seen = ~uint64_t{0};
  auto next = Clock::now();
  while (!stopping) {
    if (uint64_t g = srv.Generation.load(); g != seen) {
      seen = g;
      mine.clear();
      std::lock_guard lock(srv.Mu);
      for (size_t i = static_cast<size_t>(index); i < srv.Sessions.size(); i += kPacers)
        mine.push_back(srv.Sessions[i]);
    }
    auto now = Clock::now();
    for (auto& s : mine) {
      if (s->Reported) continue;
      if (s->Done || !s->Playing) {
        if (s->Done) report(srv, *s);
        continue;
      }
      if (s->CutBy != Cut::kNone && now >= s->CutAt) {
        if (s->CutBy == Cut::kMute) {
          s->Muted = true;
        } else {
          std::lock_guard lock(*s->WriteMu);
          if (s->fd >= 0) ::shutdown(s->fd, SHUT_RDWR);
        }
        s->Done = true;
        report(srv, *s);
        continue;
      }
      for (int k = 0; k < kMaxCatchUp && s->Sent < srv.PerSession && packetDue(srv, *s) <= now;
           ++k) {
        if (!sendPacket(srv, *s, buf)) {
          s->Done = true;
          break;
        }
        if (++s->Packet == srv.Units[s->Sent % srv.Units.size()].Payloads.size()) {
          s->Packet = 0;
          ++s->Sent;
          s->UnitStart += kFrame;
        }
      }
      if (s->Sent >= srv.PerSession) s->Done = true;
      if (s->Done) report(srv, *s);
    }
    next += kPacerTick;
    if (next < now) next = now;
    std::this_thread::sleep_until(next);
  }
}

std::string header(const std::string& req, const char* name) {
  std::string key = std::string("\r\n") + name + ":";
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::string l = lower(req);
  size_t at = l.find(lower(key));
  if (at == std::string::npos) return {};
  at += key.size();
  size_t end = req.find("\r\n", at);
  std::string v = req.substr(at, end - at);
  while (!v.empty() && v.front() == ' ') v.erase(v.begin());
  return v;
}

void connection(Server& srv, int fd, uint32_t id) {
  auto writeMu = std::make_shared<std::mutex>();
  std::shared_ptr<Session> session;
  std::string in;
  char buf[65536];
  auto reply = [&](const std::string& cseq, const std::string& status, const std::string& extra,
                   const std::string& body) {
    std::string r = "RTSP/1.0 " + status + "\r\nCSeq: " + cseq + "\r\n" + extra;
    if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "\r\n" + body;
    if (session && session->Muted) return true;
    std::lock_guard lock(*writeMu);
    return writeAll(fd, r.data(), r.size());
  };
  const std::string sessionHdr = "Session: " + std::to_string(100000 + id) + ";timeout=60\r\n";
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    if (in.size() > (1 << 20)) break;
    for (;;) {
      if (!in.empty() && in[0] == '$') {  // the client's RTCP
        if (in.size() < 4) break;
        size_t len = 4 + ((static_cast<uint8_t>(in[2]) << 8) | static_cast<uint8_t>(in[3]));
        if (in.size() < len) break;
        in.erase(0, len);
        continue;
      }
      size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) break;
      std::string req = in.substr(0, end + 2);
      size_t bodyLen = std::strtoul(header(req, "Content-Length").c_str(), nullptr, 10);
      if (in.size() < end + 4 + bodyLen) break;
      in.erase(0, end + 4 + bodyLen);
      std::string method = req.substr(0, req.find(' '));
      size_t u0 = req.find(' ') + 1;
      std::string uri = req.substr(u0, req.find(' ', u0) - u0);
      std::string cseq = header(req, "CSeq");
      std::string path = uri.substr(std::min(uri.find('/', 7), uri.size()));
      if (method == "DESCRIBE") {
        std::string sdp =
            "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=replay\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
            "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 " +
            srv.SdpFmtp + "\r\na=control:trackID=1\r\n";
        reply(cseq, "200 OK", "Content-Type: application/sdp\r\nContent-Base: " + uri + "/\r\n",
              sdp);
      } else if (method == "SETUP") {
        std::string t = header(req, "Transport");
        std::string base = path.substr(0, path.rfind("/trackID"));
        session = std::make_shared<Session>();
        session->Path = base;
        session->fd = fd;
        session->WriteMu = writeMu;
        session->Ssrc = 0x10000000u + id;
        std::string group = "-" + base.substr(1, base.find('/', 1) - 1) + "-";
        if (srv.CutPeriod.count() > 0 && group.find("-close-") != std::string::npos) {
          session->CutBy = Cut::kClose;
        } else if (srv.CutPeriod.count() > 0 && group.find("-mute-") != std::string::npos) {
          session->CutBy = Cut::kMute;
        }
        if (t.find("interleaved") != std::string::npos) {
          reply(cseq, "200 OK", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n" + sessionHdr,
                "");
        } else if (group.find("-tcp-") != std::string::npos ||
                   t.find("client_port=") == std::string::npos) {
          session.reset();
          reply(cseq, "461 Unsupported Transport", "", "");
        } else {
          session->Tcp = false;
          int cp = std::atoi(t.c_str() + t.find("client_port=") + 12);
          session->To.sin_family = AF_INET;
          session->To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          session->To.sin_port = htons(static_cast<uint16_t>(cp));
          reply(cseq, "200 OK",
                "Transport: RTP/AVP;unicast;client_port=" + std::to_string(cp) + "-" +
                    std::to_string(cp + 1) + ";server_port=" + std::to_string(srv.UdpPort) + "-" +
                    std::to_string(srv.UdpPort + 1) + "\r\n" + sessionHdr,
                "");
        }
      } else if (method == "PLAY") {
        reply(cseq, "200 OK", sessionHdr, "");
        if (session && !session->Playing && !session->Done) {
          session->UnitStart = Clock::now();
          auto since = session->UnitStart - srv.Start;
          if (srv.CutPeriod.count() > 0)
            session->CutAt = srv.Start + (since / srv.CutPeriod + 1) * srv.CutPeriod;
          session->Playing = true;
          {
            std::lock_guard lock(srv.Mu);
            srv.Sessions.push_back(session);
          }
          ++srv.Generation;
          std::lock_guard lock(srv.OutMu);
          std::printf("play %s\n", session->Path.c_str());
          std::fflush(stdout);
        }
      } else if (method == "OPTIONS") {
        reply(cseq, "200 OK", "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n",
              "");
      } else if (method == "TEARDOWN") {
        if (session) session->Done = true;
        reply(cseq, "200 OK", sessionHdr, "");
      } else {
        reply(cseq, "200 OK", sessionHdr, "");
      }
    }
  }
  if (session) {
    session->Done = true;
    // The pacer may still hold it; let it see done before the descriptor goes.
    std::lock_guard lock(*writeMu);
    session->fd = -1;
  }
  ::shutdown(fd, SHUT_RDWR);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr,
                 "usage: replay_server <file.h264> <port> <units> <max seconds> [<cut seconds>]\n");
    return 2;
  }
  Server srv;
  Bytes sps, pps;
  srv.Units = loadUnits(argv[1], sps, pps);
  srv.PerSession = std::strtoull(argv[3], nullptr, 10);
  int maxSeconds = std::atoi(argv[4]);
  if (argc == 6) srv.CutPeriod = std::chrono::seconds(std::atoi(argv[5]));
  if (srv.Units.empty() || sps.empty() || pps.empty()) {
    std::fprintf(stderr, "no H.264 access units in %s\n", argv[1]);
    return 1;
  }
  char pli[8];
  std::snprintf(pli, sizeof pli, "%02X%02X%02X", sps.size() > 3 ? sps[1] : 0,
                sps.size() > 3 ? sps[2] : 0, sps.size() > 3 ? sps[3] : 0);
  srv.SdpFmtp = std::string("packetization-mode=1;profile-level-id=") + pli +
                ";sprop-parameter-sets=" + base64(sps) + "," + base64(pps);
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = [](int) { stopping = true; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  srv.Udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  ::bind(srv.Udp, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t al = sizeof a;
  ::getsockname(srv.Udp, reinterpret_cast<sockaddr*>(&a), &al);
  srv.UdpPort = ntohs(a.sin_port);
  int sndbuf = 8 << 20;
  ::setsockopt(srv.Udp, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);

  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 512) != 0) {
    std::perror("listen");
    return 1;
  }
  std::fprintf(stderr, "replay_server: %zu access units, port %s, %llu units per session\n",
               srv.Units.size(), argv[2], static_cast<unsigned long long>(srv.PerSession));
  std::vector<std::thread> threads;
  for (int i = 0; i < kPacers; ++i) threads.emplace_back(pacer, std::ref(srv), i);
  auto deadline = Clock::now() + std::chrono::seconds(maxSeconds);
  uint32_t id = 0;
  while (!stopping && Clock::now() < deadline && id < 4096) {
    pollfd p{ls, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    int fd = ::accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    int sb = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sb, sizeof sb);
    // Each packet leaves when it is sent, as from a camera, instead of waiting to be merged.
    one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    threads.emplace_back(connection, std::ref(srv), fd, id++);
  }
  stopping = true;
  for (auto& t : threads) t.join();
  std::lock_guard lock(srv.Mu);
  for (auto& s : srv.Sessions) report(srv, *s);
  ::close(ls);
  return 0;
}
