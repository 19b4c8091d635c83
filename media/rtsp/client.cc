/*
 * Runs one RTSP session as a client, from the first connection to the TEARDOWN. Requests go out
 * one at a time under requestMu_: the caller writes and then sleeps on the connection's Cv, while
 * a reader thread or the event loop cuts the stream into frames in consume and wakes it with the
 * answer. Media arrive through drainUDP or onInterleaved and meet in onRTP, which calls the
 * handlers. During play, regular looks by runLoop or by loop timers watch for silence and send
 * keep-alives and receiver reports. The end of a session goes through finish, which keeps the
 * first reason. The calls are expected in the order Start, Describe, Setup, handlers, Play, Close.
 */
#include "media/rtsp/client.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <random>
#include <utility>

#include "support/log/mask.h"

namespace rtsp {

using namespace std::chrono_literals;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Also the measure of a drained socket: in onReadable a read that brings less than this ends the
// call.
constexpr size_t kReadChunk = 64 * 1024;
// Datagram k of a batch starts at k * 8192 in UDPScratch::Slots, so a batch of 16 takes 128 KiB.
constexpr size_t kSlotSize = 8192;
// Packets held behind a gap are looked at this often, so that none waits much past its limit.
constexpr std::chrono::milliseconds kHeldPoll{20};
// The answer to a TEARDOWN is not used, so Close and switchToTCP cut the wait for it at two
// seconds.
constexpr Duration kTeardownTimeout = 2s;
constexpr std::string_view kBadStatusPrefix = "bad status code: ";

// A request that got no answer in time; for a keep-alive that is no reason to stop.
const support::Error& errNoResponse() {
  // One object for the whole process: request puts it beneath its time-out error and sendKeepAlive
  // looks for it there with Is.
  static const support::Error e("no response");
  return e;
}

// The same scheme, host and port (RFC 6454 section 4, applied to rtsp addresses).
bool sameOrigin(const URL& a, const URL& b) {
  return a.Scheme == b.Scheme && EqualFold(a.Host, b.Host) && a.Port == b.Port;
}

bool isSuccess(int code) { return code >= 200 && code < 300; }
// Other 3xx codes, such as 304, are not followed; Describe reports them as bad status codes.
bool isRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// A bare tick count, the form in which lastRead_ and lastPacket_ are kept; sinceRead and
// sincePacket turn it back into a time point.
SteadyClock::rep steadyNow() { return SteadyClock::now().time_since_epoch().count(); }

// For error texts, cut to whole milliseconds: 2 s gives "2s", 1500 ms gives first "1.500" and then
// "1.5s".
std::string seconds(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  std::string out = std::to_string(ms / 1000);
  // Zeros are stripped only after a fraction was added, otherwise "10" would lose a digit. The
  // fraction is not zero here, so the stripping stops before it reaches the point.
  if (ms % 1000 != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(ms % 1000));
    out += frac;
    while (out.back() == '0') out.pop_back();
  }
  return out + "s";
}

}  // namespace

// What the client keeps for one media. setup_ holds these by pointer, so their addresses stay
// valid while it grows; loop watches and udpLoop keep raw pointers to them until stopUDP has run.
struct Client::SetupMedia {
  // Borrowed from the caller and compared by address, so the Media must stay alive and in place as
  // long as the client uses it.
  const Media* M = nullptr;
  // Position in setup_. It selects the channels asked for over TCP and the entry in timing_.
  size_t Index = 0;
  // Kept so that switchToTCP can send the SETUP again.
  URL Control;
  // UDP
  UDPSocket RTP;
  UDPSocket RTCP;
  // The host of ServerRTP filters incoming datagrams; ServerRTCP is the target of receiver reports
  // and is valid only with HaveServerPorts.
  Address ServerRTP;
  Address ServerRTCP;
  bool HaveServerPorts = false;
  // Present over UDP only; over TCP the stream itself keeps the order.
  std::optional<Reorderer> Reorder;
  // From the SETUP answer's Transport ssrc, if any; the one seen on RTP prevails.
  std::optional<uint32_t> AnnouncedSSRC;
  // The first sequence number of the play, from the PLAY answer's RTP-Info; -1 once reached or
  // when not given. Set on the task that reads the answer, read where packets are delivered.
  std::atomic<int32_t> StartSeq{-1};
  // TCP
  uint8_t Channel = 0;
  // Filled before PLAY and not changed while packets are delivered, which is why onRTP reads it
  // without a lock.
  std::vector<std::pair<const Format*, PacketHandler>> Handlers;
  std::mutex StatsMu;  // guards Stats: receiving task and keep-alive task
  ReceiverStats Stats;
};

// One control connection and what its reader shares with the requesting thread. Either Watch or
// Reader is in use, as ensureConnected decides. Both work on a raw pointer to this object, so
// dropConnection has to stop them before it frees it.
struct Client::Connection {
  std::unique_ptr<Conn> Sock;
  // Read by the loop: what it holds of a frame not yet whole, and its watch.
  std::string Buf;
  std::optional<support::event::Loop::Id> Watch;
  // Set when the watch is given up, so that a further callback does nothing.
  bool Failed = false;  // on the loop only
  std::mutex WriteMu;   // requests, RTCP over TCP and answers to the server share the stream
  std::mutex Mu;        // guards the fields below
  std::condition_variable Cv;
  // CSeq of the latest request. An answer with another number is dropped, for example a late one
  // to a keep-alive that was given up.
  uint32_t WaitCSeq = 0;
  bool WaitPlay = false;  // the request waited for is a PLAY
  std::optional<Response> Pending;
  std::optional<support::Error> Err;
  // Set before the client shuts the socket itself, so that the read error this causes does not
  // count as the end of the session.
  std::atomic<bool> Dropping{false};
  std::jthread Reader;
};

// Datagrams are read in batches into fixed slots; RTP over a LAN never comes near a slot.
struct Client::UDPScratch {
  // A batch smaller than this tells drainUDP that the socket is empty.
  static constexpr size_t kBatch = 16;
  std::vector<uint8_t> Slots = std::vector<uint8_t>(kBatch * kSlotSize);
  std::array<size_t, kBatch> Sizes{};
  std::array<Address, kBatch> From{};
  // Packets the reorderer has let go; cleared before each use.
  std::vector<OwnedRTPPacket> Ready;
};

// Four fifths of the server's time-out: 60 s gives 60 * 800 = 48000 ms, which leaves 12 s in
// reserve. With no time-out, or zero, the fallback applies. The count is widened to 64 bits first,
// because the product would overflow 32 bits from 5368710 seconds on.
Duration KeepAlivePeriod(std::optional<unsigned> sessionTimeoutSeconds, Duration fallback) {
  if (!sessionTimeoutSeconds || *sessionTimeoutSeconds == 0) return fallback;
  return std::chrono::milliseconds(uint64_t{*sessionTimeoutSeconds} * 800);
}

// An empty list gives OPTIONS. The result views a literal, so it does not depend on the list
// staying alive.
std::string_view KeepAliveMethod(const std::vector<std::string>& publicMethods) {
  for (const auto& m : publicMethods) {
    if (EqualFold(m, "GET_PARAMETER")) return "GET_PARAMETER";
  }
  return "OPTIONS";
}

// Gives a text such as "bad status code: 404 (Not Found)". The code also travels as a detail, so
// StatusCodeOf need not parse the text.
support::Error BadStatusError(int code, std::string_view reason) {
  return support::Error(std::string(kBadStatusPrefix) + std::to_string(code) + " (" +
                        std::string(reason) + ")")
      .WithDetail(ResponseStatus{code});
}

// Returns 0 when the error carries no status, as with a lost connection.
int StatusCodeOf(const support::Error& e) {
  const auto* status = e.Find<ResponseStatus>();
  return status != nullptr ? status->Code : 0;
}

Client::Client(ClientSettings settings) : s_(std::move(settings)) {
  // A random source number for our receiver reports; startDuties builds the CNAME from it too.
  std::random_device rd;
  localSSRC_ = rd();
}

// Ends the reader, the UDP tasks and the duties before the fields they use are destroyed.
Client::~Client() { Close(); }

// Checks the settings and notes the server without connecting; Describe makes the first
// connection. started_ is set last, so a Start that failed may be tried again.
support::Status Client::Start(std::string_view scheme, std::string_view host) {
  if (started_) return support::Fail("client already started");
  auto u = ParseURL(std::string(scheme) + "://" + std::string(host));
  if (!u) return support::Fail(u.error());
  // Only an explicit choice of UDP is refused; when none was made, setupOne takes TCP for rtsps.
  if (u->IsTLS() && s_.Transport == Transport::UDP) {
    return support::Fail("UDP transport is not available with rtsps");
  }
  if (s_.ReadTimeout <= Duration::zero() || s_.WriteTimeout <= Duration::zero()) {
    return support::Fail("time-outs must be positive");
  }
  scheme_ = u->Scheme;
  host_ = u->Host;
  port_ = u->Port;
  started_ = true;
  return {};
}

// An empty function turns observing off. A call already under way keeps its own reference to the
// old observer, so replacing it does not pull it away.
void Client::OnRequest(RequestObserver observer) {
  auto p = observer ? std::make_shared<RequestObserver>(std::move(observer)) : nullptr;
  std::lock_guard lock(observerMu_);
  observer_ = std::move(p);
}

// Shows each request before it is sent, with passwords masked. observerMu_ is released before the
// call, so the observer may replace itself, but request runs this under requestMu_, so it should
// not call methods that take that lock.
void Client::notifyObserver(const Request& r) {
  std::shared_ptr<RequestObserver> o;
  {
    std::lock_guard lock(observerMu_);
    o = observer_;
  }
  if (!o) return;
  // A copy, because the request that goes out must keep its real Authorization value.
  Request masked = r;
  if (masked.Header.Get("Authorization")) {
    masked.Header.Set("Authorization", std::string(support::log::kPasswordMask));
  }
  (*o)(r.Method, support::log::MaskPasswords(masked.Render()));
}

// Reuses the connection when it leads to the same server and has not failed; otherwise drops it
// and dials again. A new connection clears optionsDone_, so Describe asks OPTIONS afresh.
support::Status Client::ensureConnected(const URL& u) {
  if (conn_ && host_ == u.Host && port_ == u.Port && scheme_ == u.Scheme) {
    std::lock_guard lock(conn_->Mu);
    if (!conn_->Err) return {};
  }
  dropConnection();
  TLSSettings tls{s_.TLSVerify, s_.TLSCAFile};
  auto sock = Conn::Dial(u.Host, u.Port, s_.ReadTimeout, u.IsTLS() ? &tls : nullptr);
  if (!sock) return support::Fail(sock.error());
  host_ = u.Host;
  port_ = u.Port;
  scheme_ = u.Scheme;
  auto c = std::make_unique<Connection>();
  c->Sock = std::move(*sock);
  // The reader gets this pointer and not conn_, because it may run before conn_ is assigned below.
  Connection* raw = c.get();
  // Without a loop, or when the socket offers no plain descriptor, a thread does the reading.
  int fd = s_.Loop != nullptr ? c->Sock->PlainFd() : -1;
  if (fd >= 0) {
    // Set before the watch begins, so that checkSilence does not measure from the last byte of an
    // earlier connection.
    lastRead_ = steadyNow();
    auto watch =
        s_.Loop->Watch(fd, EPOLLIN | EPOLLRDHUP, [this, raw](uint32_t) { onReadable(raw); });
    if (!watch) return support::Fail(watch.error());
    c->Watch = *watch;
  } else {
    c->Reader = std::jthread([this, raw] { readLoop(raw); });
  }
  conn_ = std::move(c);
  optionsDone_ = false;
  return {};
}

// The order matters. Dropping comes first to keep the reader quiet about the coming error, then
// the watch goes, then the shutdown gets a blocked read to return so that the join can finish, and
// only then is the object freed. It must not be called on the Reader thread, which would join
// itself.
void Client::dropConnection() {
  if (!conn_) return;
  conn_->Dropping = true;
  if (conn_->Watch) s_.Loop->Unwatch(*conn_->Watch);
  conn_->Sock->Shutdown();
  if (conn_->Reader.joinable()) conn_->Reader.join();
  conn_.reset();
}

// Stores the error and wakes a waiting request, which returns it. During play the session ends as
// well, unless the client dropped the connection itself; before that, only the error in Err is
// left for play or the next request to find.
void Client::failConnection(Connection* c, support::Error e) {
  {
    std::lock_guard lock(c->Mu);
    c->Err = e;
  }
  c->Cv.notify_all();
  if (!c->Dropping && playing_) finish(std::move(e));
}

// Handles every whole frame in buf and leaves an incomplete one at its front for the next read. On
// false the connection has been failed already and the caller only has to stop reading.
bool Client::consume(Connection* c, std::string& buf, SteadyClock::time_point arrived) {
  // The offset walks over the frames and buf is erased once at the end, so the remaining bytes are
  // not moved for each frame.
  size_t offset = 0;
  for (;;) {
    offset += EmptyLinesAt(std::string_view(buf).substr(offset));
    auto parsed = ParseFrame(std::string_view(buf).substr(offset), s_.MessageLimits);
    if (!parsed) {
      failConnection(c, support::Wrap("invalid data from the server", parsed.error()));
      return false;
    }
    if (!*parsed) break;
    offset += (*parsed)->Consumed;
    Frame& f = (*parsed)->Value;
    if (auto* inter = std::get_if<InterleavedFrame>(&f)) {
      onInterleaved(inter->Channel, inter->Payload, arrived);
    } else if (auto* resp = std::get_if<Response>(&f)) {
      std::lock_guard lock(c->Mu);
      auto cseq = resp->Header.Get("CSeq");
      // An answer without CSeq is taken as the one waited for, which works because only one
      // request is out at a time.
      if (!cseq || TrimSpace(*cseq) == std::to_string(c->WaitCSeq)) {
        // Here, before the frames that follow the answer in the stream are delivered.
        if (c->WaitPlay && isSuccess(resp->StatusCode)) startAtRTPInfo(*resp);
        c->Pending = std::move(*resp);
        c->Cv.notify_all();
      }
    } else if (auto* req = std::get_if<Request>(&f)) {
      onServerRequest(c, *req);
      // onServerRequest has answered and ended the session by now; this wakes a request that may
      // still be waiting and stops the reader.
      if (req->Method == "TEARDOWN") {
        failConnection(c, support::Error("session torn down by the server"));
        return false;
      }
    }
  }
  buf.erase(0, offset);
  return true;
}

// Body of the Reader thread. It returns once the connection has been failed, here or in consume,
// and a new connection gets a new thread.
void Client::readLoop(Connection* c) {
  std::string buf;
  std::vector<char> chunk(kReadChunk);
  // Checked before the append, so a frame that stays incomplete cannot make buf grow past the
  // largest frame the limits allow.
  const size_t maxBuffered = MaxFrameSize(s_.MessageLimits);
  for (;;) {
    auto n = c->Sock->Read(chunk.data(), chunk.size(), s_.ReadTimeout);
    if (!n) {
      if (n.error().Is(ErrReadTimeout())) {
        // Silence on the control connection is normal unless the media come over it.
        if (!(playing_ && overTCP_)) continue;
        return failConnection(
            c, support::Error("no data received for " + seconds(s_.ReadTimeout), ErrReadTimeout()));
      }
      return failConnection(c, c->Dropping ? support::Error("connection dropped") : n.error());
    }
    if (*n == 0) return failConnection(c, support::Error("connection closed by the server"));
    if (buf.size() + *n > maxBuffered) {
      return failConnection(c, support::Error("RTSP message too large"));
    }
    buf.append(chunk.data(), *n);
    if (!consume(c, buf, SteadyClock::now())) return;
  }
}

// The loop's counterpart of readLoop: it takes what has arrived and returns instead of waiting. It
// cannot notice silence, so it stamps lastRead_ and leaves that to checkSilence.
void Client::onReadable(Connection* c) {
  if (c->Failed) return;
  // One buffer for every connection of the loop's thread.
  thread_local std::vector<uint8_t> chunk(kReadChunk);
  const size_t maxBuffered = MaxFrameSize(s_.MessageLimits);
  auto stop = [&] {
    c->Failed = true;
    s_.Loop->Unwatch(*c->Watch);
  };
  auto fail = [&](support::Error e) {
    stop();
    failConnection(c, std::move(e));
  };
  // Bounded, so that one fast connection cannot hold the others up.
  for (int round = 0; round < 16; ++round) {
    auto got = support::event::ReadAvailable(c->Sock->PlainFd(), chunk);
    if (!got) return fail(c->Dropping ? support::Error("connection dropped") : got.error());
    if (got->Bytes > 0) {
      const auto arrived = SteadyClock::now();
      lastRead_ = arrived.time_since_epoch().count();
      if (c->Buf.size() + got->Bytes > maxBuffered) {
        return fail(support::Error("RTSP message too large"));
      }
      c->Buf.append(reinterpret_cast<const char*>(chunk.data()), got->Bytes);
      if (!consume(c, c->Buf, arrived)) return stop();
    }
    // Looked at after the bytes were consumed, so an answer sent just before the close still
    // reaches its request.
    if (got->Closed) return fail(support::Error("connection closed by the server"));
    // A short read means nothing more is there for now. With full reads the loop stops after 16 *
    // 64 KiB = 1 MiB.
    if (got->Bytes < chunk.size()) return;
  }
}

// Runs on the reader, from consume. The answer is written before a TEARDOWN ends the session, so
// the server still gets its 200.
void Client::onServerRequest(Connection* c, const Request& r) {
  // RFC 2326 section 10: a client answers what it implements; the rest gets 501.
  Response resp;
  bool known = r.Method == "OPTIONS" || r.Method == "GET_PARAMETER" || r.Method == "TEARDOWN";
  resp.StatusCode = known ? 200 : 501;
  resp.Reason = known ? "OK" : "Not Implemented";
  if (auto cseq = r.Header.Get("CSeq")) resp.Header.Add("CSeq", std::string(*cseq));
  resp.Header.Add("User-Agent", s_.UserAgent);
  // Another thread may be writing a request or a report; without the lock the two messages could
  // mix in the stream.
  std::lock_guard lock(c->WriteMu);
  (void)c->Sock->Write(resp.Render(), s_.WriteTimeout);
  if (r.Method == "TEARDOWN") finish(support::Error("session torn down by the server"));
}

// Sends a request and waits for its answer. Callers hold requestMu_. Bad status codes come back as
// ordinary answers, so each caller checks the code; an error means that no usable answer came. It
// must not run on the thread that reads the connection, as that thread has to deliver the answer.
support::Result<Response> Client::request(Request req, Duration timeout) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    Connection* c = conn_.get();
    if (c == nullptr) return support::Fail("not connected");
    // Each attempt gets a new number, so an answer to the previous one cannot pass for this one's.
    req.Header.Set("CSeq", std::to_string(++cseq_));
    req.Header.Set("User-Agent", s_.UserAgent);
    if (!session_.empty()) req.Header.Set("Session", session_);
    // Made anew for each attempt, since the value depends on the method, the address and the count
    // of requests made with the nonce.
    if (auth_) req.Header.Set("Authorization", auth_->Authorization(req.Method, req.URI));
    notifyObserver(req);
    {
      std::lock_guard lock(c->Mu);
      if (c->Err) return support::Fail(*c->Err);
      // Prepared before the write, because the answer may arrive before Write returns and consume
      // compares it with WaitCSeq.
      c->Pending.reset();
      c->WaitCSeq = cseq_;
      c->WaitPlay = req.Method == "PLAY";
    }
    {
      std::lock_guard lock(c->WriteMu);
      ORV_RETURN_IF_ERROR(c->Sock->Write(req.Render(), s_.WriteTimeout));
    }
    Response resp;
    {
      std::unique_lock lock(c->Mu);
      if (!c->Cv.wait_for(lock, timeout, [&] { return c->Pending || c->Err; })) {
        return support::Fail(support::Error(
            "no response to " + req.Method + " within " + seconds(timeout), errNoResponse()));
      }
      // An answer wins over an error: a server may answer and close the connection at once.
      if (!c->Pending) return support::Fail(*c->Err);
      resp = std::move(*c->Pending);
      c->Pending.reset();
    }
    if (resp.StatusCode != 401 || !credentials_.HasCredentials) return resp;
    // One fresh challenge per request, and one more if the server says our nonce went stale.
    auto challenge = ChooseChallenge(resp.Header.GetAll("WWW-Authenticate"));
    if (!challenge && challenge.error().Is(ErrUnsafeChallenge()))
      return support::Fail(challenge.error());
    // None of the offered challenges can be answered, so the caller gets the 401 itself.
    if (!challenge) return resp;
    // A first 401 may replace an auth_ left from earlier requests. If the attempt made with the
    // new one is refused too, the credentials are taken as wrong, unless the server calls the
    // nonce stale.
    if (auth_ && !challenge->Stale && attempt > 0) return resp;
    auth_.emplace(credentials_.User, credentials_.Password, *challenge);
  }
  // Reached after three 401 answers of which the second and third were marked stale.
  return support::Fail("authentication failed");
}

// Connects, sends OPTIONS once per connection and DESCRIBE, and follows redirects until it has a
// description or an error.
support::Result<DescribeResult> Client::Describe(const URL& u) {
  if (!started_) return support::Fail("client not started");
  std::lock_guard lock(requestMu_);
  URL cur = u;
  // request takes user and password from here, and switchToTCP the server to connect to, so it has
  // to follow each redirect.
  credentials_ = u;
  for (int redirects = 0;; ++redirects) {
    ORV_RETURN_IF_ERROR(ensureConnected(cur));
    if (!optionsDone_) {
      Request opt{"OPTIONS", cur.String(), {}, {}};
      auto resp = request(std::move(opt));
      if (!resp) return support::Fail(resp.error());
      // Some cameras refuse OPTIONS but play; only the Public list is lost then.
      if (isSuccess(resp->StatusCode)) {
        if (auto p = resp->Header.Get("Public")) public_ = ParsePublicHeader(*p);
      }
      optionsDone_ = true;
    }
    Request req{"DESCRIBE", cur.String(), {}, {}};
    req.Header.Add("Accept", "application/sdp");
    auto resp = request(std::move(req));
    if (!resp) return support::Fail(resp.error());
    if (isRedirect(resp->StatusCode)) {
      auto loc = resp->Header.Get("Location");
      // The counter starts at 0: a MaxRedirects of 5 follows five redirects and fails on the
      // sixth, and 0 fails on the first.
      if (!loc || redirects >= s_.MaxRedirects) {
        return support::Fail(BadStatusError(resp->StatusCode, resp->Reason));
      }
      auto next = ParseURL(*loc);
      if (!next) return support::Fail(support::Wrap("invalid redirect", next.error()));
      // Credentials go only where they were given for: another server gets none of ours.
      if (!next->HasCredentials && u.HasCredentials && sameOrigin(*next, u)) {
        next->HasCredentials = true;
        next->User = u.User;
        next->Password = u.Password;
      }
      // Realm and nonce belong to the server that sent them, so an Authorization made from them is
      // not carried to another.
      if (!sameOrigin(*next, cur)) auth_.reset();
      cur = std::move(*next);
      credentials_ = cur;
      continue;
    }
    // A bare 401 would look like a wrong password although none was sent. The status stays beneath
    // the longer text as its cause.
    if (resp->StatusCode == 401 && !cur.HasCredentials && u.HasCredentials) {
      return support::Fail(support::Error(
          "server " + cur.HostPort() +
              " asks for credentials after a redirect; those of the camera are not sent to "
              "another server",
          BadStatusError(resp->StatusCode, resp->Reason)));
    }
    if (!isSuccess(resp->StatusCode)) {
      return support::Fail(BadStatusError(resp->StatusCode, resp->Reason));
    }
    URL base = cur;
    // Content-Base goes before Content-Location; without either, or when they do not parse, the
    // address asked for is the base.
    for (const char* h : {"Content-Base", "Content-Location"}) {
      if (auto v = resp->Header.Get(h)) {
        if (auto parsed = ParseURL(TrimSpace(*v))) {
          base = std::move(*parsed);
          break;
        }
      }
    }
    // Control addresses are resolved against this base, so user and password are taken out before
    // it goes into the description.
    base.HasCredentials = false;
    base.User.clear();
    base.Password.clear();
    auto desc = ParseDescription(resp->Body, base, s_.SDPLimits);
    if (!desc) return support::Fail(support::Wrap("invalid SDP", desc.error()));
    // Setup makes playURL_ from it; empty when the SDP has no control at session level.
    sessionControl_ = std::string(desc->SDP.Attribute("control").value_or(""));
    return DescribeResult{std::move(*desc), std::move(*resp)};
  }
}

// Needs the connection a Describe has made. The media is remembered by address, which is also how
// a second Setup of the same one is noticed.
support::Status Client::Setup(const URL& base, const Media& media) {
  std::lock_guard lock(requestMu_);
  if (!conn_) return support::Fail("DESCRIBE first");
  if (delivering_) return support::Fail("SETUP after PLAY is not supported");
  for (const auto& m : setup_) {
    if (m->M == &media) return support::Fail("media already set up");
  }
  auto control = ResolveControl(base, media.Control);
  if (!control) return support::Fail(control.error());
  auto m = std::make_unique<SetupMedia>();
  m->M = &media;
  m->Index = setup_.size();
  m->Control = std::move(*control);
  // m joins setup_ only after this succeeds, so a failed SETUP leaves its index to the next media.
  ORV_RETURN_IF_ERROR(setupOne(m->Control, *m));
  {
    // requestMu_ already keeps other requests out; this second lock is for Reception, which reads
    // setup_ without requestMu_.
    std::lock_guard lock(setupMu_);
    setup_.push_back(std::move(m));
  }
  // The session-level control is the aggregate address for PLAY (RFC 2326 appendix C.1.1).
  auto aggregate = ResolveControl(base, sessionControl_);
  // A session control that cannot be resolved is no error; PLAY then goes to the base.
  playURL_ = aggregate ? *aggregate : base;
  return {};
}

// Stops at the first failure and leaves the media before it set up. The addresses of the elements
// are kept, so the vector must not be resized or destroyed while the client uses them.
support::Status Client::SetupAll(const URL& base, const std::vector<Media>& medias) {
  for (const Media& m : medias) ORV_RETURN_IF_ERROR(Setup(base, m));
  return {};
}

// Takes the transport of the earlier media, else the caller's setting, else TCP for rtsps and UDP
// for the rest. On success m is ready to receive and the session and transport are noted.
// switchToTCP calls it again for each media.
support::Status Client::setupOne(const URL& control, SetupMedia& m) {
  Transport t = transport_.value_or(
      s_.Transport.value_or(scheme_ == "rtsps" ? Transport::TCP : Transport::UDP));
  std::optional<Response> resp;
  if (t == Transport::UDP) {
    // Bound before the request, which has to name the ports, and in the address family of the
    // control connection.
    auto pair = BindUDPPair(conn_->Sock->Remote().Family());
    if (!pair) return support::Fail(pair.error());
    Request req{"SETUP", control.String(), {}, {}};
    req.Header.Add("Transport",
                   "RTP/AVP;unicast;client_port=" + std::to_string(pair->first.Port()) + "-" +
                       std::to_string(pair->second.Port()));
    auto r = request(std::move(req));
    if (!r) return support::Fail(r.error());
    // Falls back to TCP only if the caller chose no transport and this is the first media, since
    // later ones must share the transport of the first.
    if (r->StatusCode == 461 && !s_.Transport && setup_.empty()) {
      t = Transport::TCP;  // RFC 2326 section 11.4.4 Unsupported Transport
    } else {
      if (!isSuccess(r->StatusCode)) return support::Fail(BadStatusError(r->StatusCode, r->Reason));
      auto th = ParseTransportHeader(r->Header.Get("Transport").value_or(""));
      if (!th) return support::Fail(support::Wrap("SETUP answer", th.error()));
      if (th->TCP || th->Multicast)
        return support::Fail("server chose another transport than UDP unicast");
      m.RTP = std::move(pair->first);
      m.RTCP = std::move(pair->second);
      if (th->ServerPorts) {
        m.HaveServerPorts = true;
        m.ServerRTP = conn_->Sock->Remote().WithPort(th->ServerPorts->first);
        m.ServerRTCP = conn_->Sock->Remote().WithPort(th->ServerPorts->second);
      } else {
        // Reports cannot be sent without the server's ports, but drainUDP still needs the host to
        // tell the server's datagrams from others.
        m.ServerRTP = conn_->Sock->Remote();
      }
      m.Reorder.emplace(s_.ReorderBufferSize);
      m.AnnouncedSSRC = th->SSRC;
      resp = std::move(*r);
    }
  }
  if (t == Transport::TCP) {
    // The first media asks for channels 0-1, the second for 2-3. If the answer names others, those
    // count.
    auto ch = static_cast<uint8_t>(2 * m.Index);
    Request req{"SETUP", control.String(), {}, {}};
    req.Header.Add("Transport", "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(ch) + "-" +
                                    std::to_string(ch + 1));
    auto r = request(std::move(req));
    if (!r) return support::Fail(r.error());
    if (!isSuccess(r->StatusCode)) return support::Fail(BadStatusError(r->StatusCode, r->Reason));
    auto th = ParseTransportHeader(r->Header.Get("Transport").value_or(""));
    if (!th) return support::Fail(support::Wrap("SETUP answer", th.error()));
    if (!th->TCP) return support::Fail("server chose another transport than TCP");
    m.Channel = th->Interleaved ? th->Interleaved->first : ch;
    // Still set from the UDP session when switchToTCP calls.
    m.Reorder.reset();
    m.AnnouncedSSRC = th->SSRC;
    resp = std::move(*r);
  }
  // resp has a value here: both branches return or fill it, and the 461 case goes on into the TCP
  // branch. The session noted here is sent with every later request.
  if (auto sh = resp->Header.Get("Session")) {
    auto parsed = ParseSessionHeader(*sh);
    if (!parsed) return support::Fail(parsed.error());
    session_ = parsed->ID;
    sessionTimeout_ = parsed->TimeoutSeconds;
  }
  transport_ = t;
  overTCP_ = t == Transport::TCP;
  return {};
}

// Handlers are found by the address of the format, so it must be the very object that the media's
// FormatByPayloadType returns. They run on the receiving task.
support::Status Client::OnPacketRTP(const Media& media, const Format& format,
                                    PacketHandler handler) {
  std::lock_guard lock(requestMu_);
  if (delivering_) return support::Fail("handlers are attached before PLAY");
  for (auto& m : setup_) {
    if (m->M == &media) {
      m->Handlers.emplace_back(&format, std::move(handler));
      return {};
    }
  }
  return support::Fail("media not set up");
}

// These handlers get the packets of every media whose payload type is known, after the handlers of
// the packet's own format.
support::Status Client::OnPacketRTPAny(PacketHandler handler) {
  std::lock_guard lock(requestMu_);
  if (delivering_) return support::Fail("handlers are attached before PLAY");
  anyHandlers_.push_back(std::move(handler));
  return {};
}

// Starts delivery, then the periodic duties. requestMu_ is released in between, because the looks
// take it themselves.
support::Status Client::Play() {
  {
    std::lock_guard lock(requestMu_);
    if (setup_.empty()) return support::Fail("no media set up");
    if (playing_) return support::Fail("already playing");
    ORV_RETURN_IF_ERROR(play());
    // The keep-alive and report schedules count from this moment.
    playedAt_ = (s_.Clock != nullptr ? *s_.Clock : support::SystemClock()).Now();
  }
  // With a loop the duties are its timers, and their looks run on the shared workers.
  if (s_.Loop != nullptr) {
    std::lock_guard lock(dutyMu_);
    // dutyStarted_ makes this a single start: a further Play does not arm a second timer.
    if (dutyStopped_ && !dutyStarted_) {
      dutyStarted_ = true;
      dutyStopped_ = false;
      duty_ = startDuties();
      armDuty(dutyWait(duty_));
    }
  } else if (!runTask_.joinable()) {
    runTask_ = std::jthread([this](std::stop_token st) { runLoop(st); });
  }
  return {};
}

// Begins to receive before PLAY is sent, because packets may arrive ahead of the answer; on a
// refusal the receiving is undone. Play and switchToTCP call it with requestMu_ held.
support::Status Client::play() {
  endLoop_ = s_.Loop;
  // Timing and statistics start from nothing, so that what was counted over UDP does not run on
  // into a play over TCP.
  timing_.Reset(setup_.size());
  for (auto& m : setup_) {
    std::lock_guard lock(m->StatsMu);
    m->Stats = ReceiverStats{};
  }
  gotUDP_ = false;
  lastPacket_ = steadyNow();
  delivering_ = true;
  if (transport_ == Transport::UDP && s_.Loop != nullptr) {
    udpStopping_ = false;
    for (auto& m : setup_) {
      for (bool isRTP : {true, false}) {
        // stopped belongs to the one watch: after a receive error, which drainUDP has passed to
        // finish, later events of this socket read nothing.
        auto id = s_.Loop->Watch((isRTP ? m->RTP : m->RTCP).Get(), EPOLLIN,
                                 [this, sm = m.get(), isRTP, stopped = false](uint32_t) mutable {
                                   // One scratch for every socket of the loop's thread.
                                   thread_local UDPScratch scratch;
                                   if (!stopped) stopped = !drainUDP(*sm, isRTP, scratch);
                                   if (sm->Reorder->Holding()) armExpiry();
                                 });
        if (!id) {
          delivering_ = false;
          // Takes back the watches registered before this one.
          stopUDP();
          return support::Fail(id.error());
        }
        udpWatches_.push_back(*id);
      }
    }
  } else if (transport_ == Transport::UDP) {
    udpTask_ = std::jthread([this](std::stop_token st) { udpLoop(st); });
  }
  Request req{"PLAY", playURL_->String(), {}, {}};
  auto resp = request(std::move(req));
  if (resp && !isSuccess(resp->StatusCode))
    resp = support::Fail(BadStatusError(resp->StatusCode, resp->Reason));
  if (!resp) {
    delivering_ = false;
    stopUDP();
    return support::Fail(resp.error());
  }
  // Silence counts from the answer, so a slow PLAY does not use up part of the limit.
  lastPacket_ = steadyNow();
  playing_ = true;
  // A server that closed the connection right after its answer, before playing_ was set, has
  // ended the stream already; the read task saw that too early to say so.
  if (conn_) {
    std::optional<support::Error> err;
    {
      std::lock_guard lock(conn_->Mu);
      err = conn_->Err;
    }
    if (err && !conn_->Dropping) finish(std::move(*err));
  }
  return {};
}

// Ends UDP reading in both forms, watches with their timer or the thread. udpStopping_ is set
// first so that armExpiry arms nothing new.
void Client::stopUDP() {
  udpStopping_ = true;
  for (auto id : udpWatches_) s_.Loop->Unwatch(id);
  udpWatches_.clear();
  // Twice: an expiry that ran while the first was cancelled may have armed the next.
  for (int i = 0; i < 2; ++i) {
    if (auto id = expiryTimer_.exchange(0)) s_.Loop->Cancel(id);
  }
  if (!udpTask_.joinable()) return;
  udpTask_.request_stop();
  // Without this the thread could sit in its poll for up to a second.
  udpWaker_.Wake();
  udpTask_.join();
}

// Passes on packets whose time behind a gap has run out, so that a lost packet delays the others
// only for a while. Used over UDP only, where each media has a Reorder.
void Client::expire(UDPScratch& u) {
  support::Clock& clock = s_.Clock != nullptr ? *s_.Clock : support::SystemClock();
  auto now = clock.Now();
  for (auto& m : setup_) {
    u.Ready.clear();
    m->Reorder->Expire(now, u.Ready);
    for (auto& p : u.Ready) onRTP(*m, p.Packet);
  }
}

void Client::armExpiry() {
  // A value other than 0 means a timer is pending, and one serves all media.
  if (expiryTimer_ != 0 || udpStopping_) return;
  expiryTimer_ = s_.Loop->After(kHeldPoll, [this] {
    // Cleared first, or the armExpiry below would take this timer as pending and arm no other.
    expiryTimer_ = 0;
    if (udpStopping_) return;
    thread_local UDPScratch scratch;
    expire(scratch);
    if (std::ranges::any_of(setup_, [](auto& m) { return m->Reorder->Holding(); })) armExpiry();
  });
}

// Empties one socket, up to 16 batches of 16, so 256 datagrams a call. Returns false only on a
// receive error, after reporting it through finish.
bool Client::drainUDP(SetupMedia& m, bool isRTP, UDPScratch& u) {
  support::Clock& clock = s_.Clock != nullptr ? *s_.Clock : support::SystemClock();
  UDPSocket& sock = isRTP ? m.RTP : m.RTCP;
  // Bounded drain so one busy socket cannot starve the others.
  for (int round = 0; round < 16; ++round) {
    auto got = sock.ReceiveBatch(u.Slots.data(), kSlotSize, u.Sizes, u.From);
    if (!got) {
      finish(got.error());
      return false;
    }
    const auto arrived = SteadyClock::now();
    for (size_t k = 0; k < *got; ++k) {
      if (u.Sizes[k] == 0 || !u.From[k].SameHost(m.ServerRTP)) continue;  // server's only
      std::span<const uint8_t> data(u.Slots.data() + k * kSlotSize, u.Sizes[k]);
      if (!isRTP) {
        onRTCP(m, data);
        continue;
      }
      auto parsed = ParseRTPPacket(data);
      if (!parsed) continue;
      // Set by valid RTP from the server's host only, not by RTCP. Once set, checkSilence no
      // longer moves the session to TCP by itself.
      gotUDP_ = true;
      lastPacket_ = arrived.time_since_epoch().count();
      // Counted as it arrived, before the reorderer may hold it back.
      const Format* f = countRTP(m, *parsed, arrived);
      // The expected packet is delivered straight from the slot. Any other may have to wait and is
      // copied, because the next batch overwrites the slots.
      if (m.Reorder->TakeInOrder(parsed->SequenceNumber)) {
        onRTP(m, *parsed, f);
        continue;
      }
      OwnedRTPPacket owned;
      owned.Data.assign(data.begin(), data.end());
      // Parsed again so that the packet points into its own copy and not into the slot. The same
      // bytes parsed a moment ago, so there is a value to take.
      auto again = ParseRTPPacket(owned.Data);
      owned.Packet = *again;
      u.Ready.clear();
      m.Reorder->Process(std::move(owned), clock.Now(), u.Ready);
      for (auto& p : u.Ready) onRTP(m, p.Packet);
    }
    if (*got < UDPScratch::kBatch) break;
  }
  return true;
}

// Thread that serves the UDP sockets of all media when there is no loop. It ends on a stop request
// or on an error already given to finish.
void Client::udpLoop(std::stop_token stop) {
  uint64_t drain = 0;
  // Clears a wake-up that may be left from an earlier stop, which would make the first poll return
  // at once.
  [[maybe_unused]] auto n = ::read(udpWaker_.Get(), &drain, sizeof drain);
  std::vector<pollfd> fds{{udpWaker_.Get(), POLLIN, 0}};
  // Runs parallel to fds. Entry 0 is the waker and has no media, which is why the loop below
  // starts at 1.
  std::vector<std::pair<SetupMedia*, bool>> owners{{nullptr, false}};
  for (auto& m : setup_) {
    fds.push_back({m->RTP.Get(), POLLIN, 0});
    owners.emplace_back(m.get(), true);
    fds.push_back({m->RTCP.Get(), POLLIN, 0});
    owners.emplace_back(m.get(), false);
  }
  UDPScratch scratch;
  while (!stop.stop_requested()) {
    bool holding = std::ranges::any_of(setup_, [](auto& m) { return m->Reorder->Holding(); });
    // Held packets need a look every 20 ms; otherwise a second is enough, as stopUDP wakes the
    // poll.
    int rc = ::poll(fds.data(), fds.size(), holding ? static_cast<int>(kHeldPoll.count()) : 1000);
    if (rc < 0 && errno != EINTR) {
      finish(support::SysError("poll", "udp", errno));
      return;
    }
    if (holding) expire(scratch);
    if (rc <= 0) continue;
    for (size_t i = 1; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      auto [m, isRTP] = owners[i];
      if (!drainUDP(*m, isRTP, scratch)) return;
    }
  }
}

void Client::onInterleaved(uint8_t channel, std::string_view payload,
                           SteadyClock::time_point arrived) {
  if (!delivering_) return;
  // Over UDP the media have their own sockets; a frame on the control connection would feed
  // the same depacketiser from a second task.
  if (!overTCP_) {
    droppedInterleaved_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  for (auto& m : setup_) {
    if (channel == m->Channel) {
      auto p = ParseRTPPacket(data);
      if (!p) return;
      lastPacket_ = arrived.time_since_epoch().count();
      onRTP(*m, *p, countRTP(*m, *p, arrived));
      return;
    }
    // The sum is an int, so for a media on channel 255 it is 256 and matches no channel.
    if (channel == m->Channel + 1) {
      onRTCP(*m, data);
      return;
    }
  }
}

// Called by consume as soon as the PLAY answer is read, so the first sequence numbers are known
// before the frames behind the answer are delivered.
void Client::startAtRTPInfo(const Response& resp) {
  auto info = resp.Header.Get("RTP-Info");
  if (!info) return;
  auto lastSegment = [](std::string_view u) {
    while (u.ends_with('/')) u.remove_suffix(1);
    auto at = u.rfind('/');
    return at == std::string_view::npos ? u : u.substr(at + 1);
  };
  for (const RTPInfoEntry& e : ParseRTPInfo(*info)) {
    if (!e.Seq) continue;
    for (auto& m : setup_) {
      // Servers write the address as given, resolved, or by its last part only.
      const std::string control = m->Control.String();
      // With a single media the entry can mean no other, whatever address it gives.
      if (setup_.size() == 1 || e.URL == control || lastSegment(e.URL) == lastSegment(control)) {
        m->StartSeq.store(*e.Seq, std::memory_order_relaxed);
        break;
      }
    }
  }
}

// Hands one packet to the handlers of its format and then to the general ones. f may be null, as
// for packets that come out of the reorderer, and is then looked up; a payload type the media does
// not know is dropped.
void Client::onRTP(SetupMedia& m, const RTPPacket& p, const Format* f) {
  if (!delivering_) return;
  // Sent before PLAY (RFC 2326 section 12.33): a server that plays out what it had since SETUP.
  if (int32_t start = m.StartSeq.load(std::memory_order_relaxed); start >= 0) {
    // The signed 16-bit distance copes with the wrap: with start 65530, packet 2 is 8 ahead and
    // passes; with start 2, packet 65530 is 8 behind and is dropped.
    if (static_cast<int16_t>(p.SequenceNumber - static_cast<uint16_t>(start)) < 0) return;
    // Once reached, the start is forgotten; kept, it would make packets 32768 or more ahead look
    // early.
    m.StartSeq.store(-1, std::memory_order_relaxed);
  }
  if (f == nullptr) f = m.M->FormatByPayloadType(p.PayloadType);
  if (f == nullptr) return;
  for (auto& [format, handler] : m.Handlers) {
    if (format == f) handler(*m.M, *f, p);
  }
  for (auto& handler : anyHandlers_) handler(*m.M, *f, p);
}

// Returns the format so that onRTP need not search again. A packet of unknown payload type is not
// counted, as its clock rate is unknown.
const Format* Client::countRTP(SetupMedia& m, const RTPPacket& p, SteadyClock::time_point arrived) {
  const Format* f = m.M->FormatByPayloadType(p.PayloadType);
  if (f == nullptr) return nullptr;
  std::lock_guard lock(m.StatsMu);
  m.Stats.OnRTP(p.SequenceNumber, p.Timestamp, p.SSRC, f->ClockRate, arrived);
  return f;
}

// Sender reports feed both the timing and the statistics. A BYE ends the session only during play
// and only for a source that byeEndsSession knows.
void Client::onRTCP(SetupMedia& m, std::span<const uint8_t> data) {
  RTCPInfo info = ParseRTCP(data);
  for (const auto& sr : info.SenderReports) {
    timing_.OnSenderReport(m.Index, sr.NTPTime, sr.RTPTime);
    std::lock_guard lock(m.StatsMu);
    m.Stats.OnSenderReport(sr, SteadyClock::now());
  }
  if (info.Bye && playing_ && byeEndsSession(info.ByeSources)) {
    finish(support::Error("server ended the stream (RTCP BYE)"));
  }
}

// One matching media is enough. A media whose source is neither announced nor seen cannot match.
bool Client::byeEndsSession(const std::vector<uint32_t>& sources) {
  for (auto& m : setup_) {
    std::optional<uint32_t> ssrc = m->AnnouncedSSRC;
    {
      std::lock_guard lock(m->StatsMu);
      if (auto seen = m->Stats.Source()) ssrc = seen;
    }
    if (ssrc && std::ranges::find(sources, *ssrc) != sources.end()) return true;
  }
  return false;
}

// Gives nothing for a media that is not set up or a payload type it does not know; otherwise
// timing_ decides.
std::optional<int64_t> Client::PacketPTS(const Media& media, const RTPPacket& packet) {
  for (auto& m : setup_) {
    if (m->M != &media) continue;
    const Format* f = media.FormatByPayloadType(packet.PayloadType);
    if (f == nullptr) return std::nullopt;
    return timing_.PTS(m->Index, f->ClockRate, packet.Timestamp, packet.SSRC);
  }
  return std::nullopt;
}

Transport Client::CurrentTransport() const { return overTCP_ ? Transport::TCP : Transport::UDP; }

uint64_t Client::DroppedInterleaved() const {
  return droppedInterleaved_.load(std::memory_order_relaxed);
}

// Adds up all media since the last start of play. It avoids requestMu_, which may be held for as
// long as a request waits for its answer.
ReceptionStats Client::Reception() const {
  ReceptionStats r;
  std::lock_guard lock(setupMu_);
  for (const auto& m : setup_) {
    std::lock_guard statsLock(m->StatsMu);
    r.Expected += m->Stats.Expected();
    r.Lost += m->Stats.Lost();
  }
  return r;
}

// The longest pause between two looks. Limits of 10 s and 3 s give 3 s / 4 = 750 ms, and the
// result stays between 100 ms and 1 s.
Duration Client::dutySlice() const {
  // An injected clock may be moved by someone else (a test): look at it often. On the system
  // clock a quarter of the shortest silence limit is soon enough, and wakes few times a second.
  return s_.Clock != nullptr
             ? Duration(100ms)
             : std::clamp<Duration>(std::min(s_.ReadTimeout, s_.UDPSilenceTimeout) / 4, 100ms, 1s);
}

Client::DutyState Client::startDuties() const {
  DutyState d;
  d.Now = playedAt_;
  d.NextKeepAlive = d.Now + KeepAlivePeriod(sessionTimeout_, s_.KeepAlivePeriod);
  d.NextReport = d.Now + s_.ReceiverReportPeriod;
  d.Last = d.Now;
  d.Cname = "orv@" + std::to_string(localSSRC_);
  return d;
}

// Time from the last look to whatever comes first, the slice or a due duty; zero when one is
// overdue.
Duration Client::dutyWait(const DutyState& d) const {
  Duration wait = std::min<Duration>({dutySlice(),
                                      std::chrono::duration_cast<Duration>(d.NextKeepAlive - d.Now),
                                      std::chrono::duration_cast<Duration>(d.NextReport - d.Now)});
  return std::max<Duration>(wait, Duration::zero());
}

bool Client::ended() {
  std::lock_guard lock(endMu_);
  return ended_;
}

// Thread that does the duties when there is no loop, with a schedule of its own in d.
void Client::runLoop(std::stop_token stop) {
  DutyState d = startDuties();
  while (!stop.stop_requested()) {
    if (ended()) return;
    {
      std::unique_lock lock(runMu_);
      runCv_.wait_for(lock, stop, dutyWait(d), [] { return false; });
    }
    if (stop.stop_requested()) return;
    if (!dutyLook(d)) return;
  }
}

// One look at the duties. Silence comes first, since it may end the session or move it. True means
// go on looking, false that the duties are over.
bool Client::dutyLook(DutyState& d) {
  support::Clock& clock = s_.Clock != nullptr ? *s_.Clock : support::SystemClock();
  d.Now = clock.Now();
  if (d.Now < d.Last) {
    // The clock went back: start the schedule again rather than wait out the jump.
    d.NextKeepAlive = d.Now + KeepAlivePeriod(sessionTimeout_, s_.KeepAlivePeriod);
    d.NextReport = d.Now + s_.ReceiverReportPeriod;
  }
  d.Last = d.Now;

  switch (checkSilence(d)) {
    case Duty::kNext:
      break;
    case Duty::kRestart:
      return true;
    case Duty::kStop:
      return false;
  }
  if (d.Now >= d.NextKeepAlive) {
    if (Duty k = sendKeepAlive(d); k != Duty::kNext) return k == Duty::kRestart;
  }
  if (d.Now >= d.NextReport) {
    // Counted from this look, so reports that were missed are not made up for in a burst.
    d.NextReport = d.Now + s_.ReceiverReportPeriod;
    sendReceiverReports(d);
  }
  return true;
}

// Covers TCP read by the loop, UDP that brought no packet yet, which moves to TCP if the caller
// left the transport open, and UDP that fell silent, which ends the session. A Reader thread times
// its own reads and is not handled here.
Client::Duty Client::checkSilence(DutyState& d) {
  support::Clock& clock = s_.Clock != nullptr ? *s_.Clock : support::SystemClock();
  if (playing_ && overTCP_ && s_.Loop != nullptr) {
    // The loop does not time its reads: silence on a connection it reads is seen here.
    if (sinceRead() > s_.ReadTimeout) {
      std::lock_guard lock(requestMu_);
      // The lock keeps conn_ from being replaced during the check, and the time may have passed on
      // a connection that is gone since.
      if (conn_ && conn_->Watch) {
        failConnection(
            conn_.get(),
            support::Error("no data received for " + seconds(s_.ReadTimeout), ErrReadTimeout()));
      }
    }
  }
  if (playing_ && !overTCP_) {
    auto silence = sincePacket();
    if (!gotUDP_ && !s_.Transport && silence > s_.UDPSilenceTimeout) {
      if (auto st = switchToTCP(); !st) {
        finish(support::Wrap("switching to TCP", st.error()));
        return Duty::kStop;
      }
      // The move took time and the new session may have another time-out, so the schedule starts
      // again from now.
      d.NextKeepAlive = clock.Now() + KeepAlivePeriod(sessionTimeout_, s_.KeepAlivePeriod);
      return Duty::kRestart;
    }
    if (silence > s_.ReadTimeout) {
      finish(support::Error("no data received for " + seconds(s_.ReadTimeout), ErrReadTimeout()));
      return Duty::kStop;
    }
  }
  return Duty::kNext;
}

// Measured on the steady clock, as is sincePacket; moving an injected s_.Clock shifts the schedule
// of the duties but not the silence.
Duration Client::sinceRead() const {
  return SteadyClock::now() - SteadyClock::time_point(SteadyClock::duration(lastRead_.load()));
}

Duration Client::sincePacket() const {
  return SteadyClock::now() - SteadyClock::time_point(SteadyClock::duration(lastPacket_.load()));
}

// Tells cheaply, on the loop, whether dutyLook would find work. It repeats the conditions of
// dutyLook and checkSilence, so a condition added there belongs here too, or a client with a loop
// would act on it late.
bool Client::dutyDue(const DutyState& d) const {
  if (d.Now < d.Last || d.Now >= d.NextKeepAlive || d.Now >= d.NextReport) return true;
  if (!playing_) return false;
  if (overTCP_) return s_.Loop != nullptr && sinceRead() > s_.ReadTimeout;
  auto silence = sincePacket();
  return silence > s_.ReadTimeout || (!gotUDP_ && !s_.Transport && silence > s_.UDPSilenceTimeout);
}

Client::Duty Client::sendKeepAlive(DutyState& d) {
  std::lock_guard lock(requestMu_);
  // Play may have ended while this waited for the lock. Nothing is sent then, and the caller goes
  // on to its next look.
  if (closed_ || !playing_) return Duty::kRestart;
  // On the schedule from PLAY, not from when this look ran: a late look must not push every
  // later keep-alive back past the server's time-out.
  const Duration period = KeepAlivePeriod(sessionTimeout_, s_.KeepAlivePeriod);
  d.NextKeepAlive += period;
  // With a period of 48 s, a keep-alive due at 48 and sent at 50 is followed by one at 96. If the
  // look comes only at 100, 96 has passed and the next is at 148.
  if (d.NextKeepAlive <= d.Now) d.NextKeepAlive = d.Now + period;
  std::string_view method = KeepAliveMethod(public_);
  Request req{std::string(method), playURL_->String(), {}, {}};
  // A refusal of the keep-alive, or no answer to it, is harmless; a lost connection is not.
  if (auto resp = request(std::move(req)); !resp && !resp.error().Is(errNoResponse())) {
    finish(resp.error());
    return Duty::kStop;
  }
  return Duty::kNext;
}

void Client::sendReceiverReports(const DutyState& d) {
  std::lock_guard lock(requestMu_);
  if (!playing_) return;
  for (auto& m : setup_) {
    std::vector<uint8_t> rr;
    {
      // Held only to build the report, so receiving does not wait for the write.
      std::lock_guard statsLock(m->StatsMu);
      rr = m->Stats.BuildReport(localSSRC_, d.Cname, SteadyClock::now());
    }
    if (rr.empty()) continue;
    if (!overTCP_) {
      if (m->HaveServerPorts) m->RTCP.SendTo(rr, m->ServerRTCP);
    } else if (conn_) {
      // The interleaved frame of RTSP: a dollar sign, the channel, here the one after RTP's, and
      // the length with its high byte first. A report of 300 bytes gives 1 and 44.
      std::string frame = {'$', static_cast<char>(m->Channel + 1),
                           static_cast<char>(rr.size() >> 8), static_cast<char>(rr.size())};
      frame.append(reinterpret_cast<const char*>(rr.data()), rr.size());
      std::lock_guard writeLock(conn_->WriteMu);
      (void)conn_->Sock->Write(frame, s_.WriteTimeout);
    }
  }
}

namespace {

support::event::Workers& DutyWorkers() {
  // Never destroyed: clients of detached tasks may still play while the process ends.
  static auto* workers = new support::event::Workers(kDutyWorkers);
  return *workers;
}

}  // namespace

support::event::Workers& Client::dutyWorkers() {
  return s_.Workers != nullptr ? *s_.Workers : DutyWorkers();
}

// Called with dutyMu_ held. Each look arms the next when it is done, so a timer and a running look
// do not overlap.
void Client::armDuty(Duration wait) {
  if (dutyStopped_) return;
  dutyTimer_ = s_.Loop->After(wait, [this] {
    {
      std::lock_guard lock(dutyMu_);
      if (dutyStopped_) return;
      dutyTimer_ = 0;
      // Most looks find nothing to do: those stay on the loop, without waking a worker.
      support::Clock& clock = s_.Clock != nullptr ? *s_.Clock : support::SystemClock();
      duty_.Now = clock.Now();
      if (!dutyDue(duty_)) {
        duty_.Last = duty_.Now;
        if (!ended()) armDuty(dutyWait(duty_));
        return;
      }
      // Set under the same lock as the check of dutyStopped_, so stopDuties either prevents this
      // look or waits for it.
      dutyRunning_ = true;
    }
    // The look may wait for an answer, which the loop reads: never on the loop.
    dutyWorkers().Post([this] { runDuty(); });
  });
}

// Uses duty_ without the lock, which works because no timer is armed while dutyRunning_ is set.
void Client::runDuty() {
  bool more = !ended() && dutyLook(duty_) && !ended();
  std::lock_guard lock(dutyMu_);
  dutyRunning_ = false;
  if (more) armDuty(dutyWait(duty_));
  // Notified with the lock still held: once stopDuties returns, the client and dutyCv_ may be
  // destroyed.
  dutyCv_.notify_all();
}

// On return no look is running and none will start. A look must not call it, as it would wait for
// itself.
void Client::stopDuties() {
  if (runTask_.joinable()) {
    runTask_.request_stop();
    runTask_.join();
  }
  std::unique_lock lock(dutyMu_);
  dutyStopped_ = true;
  if (auto id = std::exchange(dutyTimer_, 0); id != 0) {
    // The timer's callback takes dutyMu_, so a Cancel that waits for a running callback would
    // block if the lock were kept.
    lock.unlock();
    s_.Loop->Cancel(id);  // a timer that runs meanwhile sees the stop
    lock.lock();
  }
  dutyCv_.wait(lock, [&] { return !dutyRunning_; });
}

// A failure ends the session, because the UDP play has been torn down by then.
support::Status Client::SwitchToTCP() {
  auto st = switchToTCP();
  if (!st) finish(support::Wrap("switching to TCP", st.error()));
  return st;
}

// Rebuilds the session over TCP with the same media and handlers: TEARDOWN, new connection, a
// SETUP for each media, PLAY.
support::Status Client::switchToTCP() {
  std::lock_guard lock(requestMu_);
  // The keep-alive task and the caller may both decide to move: the first one does.
  if (closed_ || overTCP_ || !playing_) return {};
  // Cleared first, so that handlers get no more packets and a failure of the old connection does
  // not end the session.
  playing_ = false;
  delivering_ = false;
  stopUDP();
  Request teardown{"TEARDOWN", playURL_->String(), {}, {}};
  (void)request(std::move(teardown), kTeardownTimeout);
  // Otherwise the new SETUP requests would name the session just torn down.
  session_.clear();
  // A new connection: some servers keep transport state per connection.
  URL target = credentials_;
  dropConnection();
  ORV_RETURN_IF_ERROR(ensureConnected(target));
  // Set before setupOne, which prefers it to the caller's setting.
  transport_ = Transport::TCP;
  overTCP_ = true;
  for (auto& m : setup_) {
    m->RTP = UDPSocket();
    m->RTCP = UDPSocket();
    m->HaveServerPorts = false;
    ORV_RETURN_IF_ERROR(setupOne(m->Control, *m));
  }
  return play();
}

// The first reason stays; later ones, such as errors that follow from closing, are dropped. It may
// run on a reader or under requestMu_, so it only notes the end, wakes the waiters and posts the
// callback.
void Client::finish(support::Error e) {
  std::function<void(const support::Error&)> done;
  {
    std::lock_guard lock(endMu_);
    if (ended_) return;
    ended_ = true;
    endError_ = e;
    done = std::exchange(onEnd_, nullptr);
  }
  endCv_.notify_all();
  runCv_.notify_all();
  if (!done) return;
  // The caller may hold the client's locks: done runs elsewhere, and needs nothing of the client.
  auto call = [done = std::move(done), e = std::move(e)] { done(e); };
  if (auto* loop = endLoop_.load()) {
    loop->Post(std::move(call));
  } else {
    dutyWorkers().Post(std::move(call));
  }
}

// If the session has ended already, done runs at once on the calling thread; otherwise finish
// posts it one time. endMu_ keeps an end from slipping in between. A second call replaces the
// callback of the first.
void Client::OnEnd(std::function<void(const support::Error&)> done) {
  std::unique_lock lock(endMu_);
  if (!ended_) {
    onEnd_ = std::move(done);
    return;
  }
  support::Error e = *endError_;
  lock.unlock();
  done(e);
}

// Blocks until finish has run. Close releases it too, with "terminated" if nothing ended the
// session earlier.
support::Error Client::Wait() {
  std::unique_lock lock(endMu_);
  endCv_.wait(lock, [&] { return ended_; });
  return *endError_;
}

// Only the first call does the work; another returns at once, even while the first is still busy.
void Client::Close() {
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lock(requestMu_);
    if (!session_.empty() && conn_ && playURL_) {
      Request teardown{"TEARDOWN", playURL_->String(), {}, {}};
      (void)request(std::move(teardown), kTeardownTimeout);
      session_.clear();
    }
    playing_ = false;
    delivering_ = false;
  }
  finish(support::Error("terminated"));
  // requestMu_ is free here because a running look may need it to finish. The duties stop before
  // UDP, as a look may be in switchToTCP and use the sockets; the connection goes last.
  stopDuties();
  stopUDP();
  std::lock_guard lock(requestMu_);
  dropConnection();
}

}  // namespace rtsp
