#include "support/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <microhttpd.h>

#include "support/http/range.h"
#include "support/unique_fd.h"

namespace support::http {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Room for a request head of MaxHead and the response headers; the library answers 431 by
// itself to a head that does not fit at all, and the rest of the pool is the send buffer.
constexpr size_t kConnectionMemory = 32 * 1024;
constexpr size_t kStreamBlock = 16 * 1024;
constexpr int kBacklog = 64;

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool hostHasIpv6() {
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return static_cast<bool>(fd);
}

std::string shownAddress(const std::string& address, int port) {
  if (address.find(':') != std::string::npos) return fmt::format("[{}]:{}", address, port);
  return fmt::format("{}:{}", address, port);
}

// Our own listening socket, so a bind failure says why and a second program cannot share the
// port (the library would set SO_REUSEPORT where asked; plain SO_REUSEADDR only allows a
// quick restart).
Result<UniqueFd> listenSocket(const std::string& address, int port) {
  auto fail = [&](std::string_view op, int err) {
    return Fail(fmt::format("listen tcp {}: {}: {}", shownAddress(address, port), op,
                            lowerFirst(std::strerror(err))));
  };
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  bool any = address.empty();
  if (any ? !hostHasIpv6() : ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    if (any) v4->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof *v4;
  } else if (any || ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    if (any) v6->sin6_addr = in6addr_any;
    len = sizeof *v6;
  } else {
    return Fail(fmt::format("listen tcp {}: not a numeric address", shownAddress(address, port)));
  }
  UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail("socket", errno);
  int yes = 1, no = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (ss.ss_family == AF_INET6 && any) {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("bind", errno);
  if (::listen(fd.get(), kBacklog) != 0) return fail("listen", errno);
  return fd;
}

int boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

unsigned connectionCap(unsigned wanted) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return wanted;
  unsigned quarter = static_cast<unsigned>(std::max<rlim_t>(rl.rlim_cur / 4, 1));
  return std::min(wanted, quarter);
}

// Paths reach handlers as sent: a handler that matches names never sees "%2F" turned into "/".
size_t keepEscapes(void*, MHD_Connection*, char* s) { return std::strlen(s); }

MHD_Result addHeaderSize(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* total = static_cast<size_t*>(cls);
  *total += std::strlen(key) + 4 + (value ? std::strlen(value) : 0);
  return MHD_YES;
}

}  // namespace

namespace detail {

struct Listener;

struct RequestContext {
  std::shared_ptr<PushStream> Stream;
  std::shared_ptr<Deferred> Later;
  bool Queued = false;  // Later's answer is queued
};

// What the server keeps of each connection to close it when its head is overdue.
struct ConnectionState {
  Listener* Owner = nullptr;
  int Fd = -1;
  bool WaitingForHead = true;
  bool Shut = false;
  SteadyClock::time_point Deadline;
};

// The parts of PushStream and Request only the server touches.
struct Access {
  static Request MakeRequest(MHD_Connection* c, const char* method, const char* url) {
    return Request(c, method, url);
  }
  static void* Connection(const Request& r) { return r.connection_; }

  static void Bind(PushStream& s, MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    std::lock_guard lock(s.mu_);
    if (s.state_ == PushStream::State::kGone) return;
    s.connection_ = c;
    s.fd_ = info ? info->connect_fd : -1;
  }
  static void Unbind(PushStream& s) {
    std::lock_guard lock(s.mu_);
    s.state_ = PushStream::State::kGone;
    s.connection_ = nullptr;
    s.fd_ = -1;
    s.suspended_ = false;
    s.queue_.clear();
    s.queued_ = 0;
  }
  static ssize_t Read(PushStream& s, char* buf, size_t max) {
    std::lock_guard lock(s.mu_);
    if (s.dropped_) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (s.queue_.empty()) {
      if (s.state_ == PushStream::State::kEnding) return MHD_CONTENT_READER_END_OF_STREAM;
      if (s.state_ == PushStream::State::kGone || !s.connection_) {
        return MHD_CONTENT_READER_END_WITH_ERROR;
      }
      // Returning nothing would make the library ask again at once; sleep until a push.
      s.suspended_ = true;
      MHD_suspend_connection(static_cast<MHD_Connection*>(s.connection_));
      return 0;
    }
    size_t n = 0;
    while (n < max && !s.queue_.empty()) {
      std::span<const char> front = s.queue_.front().Bytes.subspan(s.front_offset_);
      size_t take = std::min(front.size(), max - n);
      std::memcpy(buf + n, front.data(), take);
      n += take;
      s.front_offset_ += take;
      if (s.front_offset_ == s.queue_.front().Bytes.size()) {
        s.queue_.pop_front();
        s.front_offset_ = 0;
      }
    }
    s.queued_ -= n;
    s.sent_ += n;
    if (s.on_sent_) s.on_sent_(n);
    return static_cast<ssize_t>(n);
  }

  // The answer when it is there, else the connection sleeps until Complete wakes it (under the
  // deferred's lock, so a completion on another thread cannot slip in between).
  static std::optional<Response> TakeOrSleep(Deferred& d, MHD_Connection* c) {
    std::lock_guard lock(d.mu_);
    if (d.answer_) {
      std::optional<Response> out = std::move(d.answer_);
      d.answer_.reset();
      return out;
    }
    d.connection_ = c;
    MHD_suspend_connection(c);
    return std::nullopt;
  }
  static void Unbind(Deferred& d) {
    std::lock_guard lock(d.mu_);
    d.answered_ = true;
    d.answer_.reset();
    d.connection_ = nullptr;
  }
};

struct Listener {
  Server::Impl* Owner = nullptr;
  ListenerConfig Config;
  MHD_Daemon* Daemon = nullptr;
  int Port = 0;
  unsigned Cap = 0;
  size_t Open = 0;  // connections now; guarded by the server's Mu
};

}  // namespace detail

struct Server::Impl {
  Limits Bounds;
  std::vector<std::unique_ptr<detail::Listener>> Listeners;

  std::mutex Mu;
  // Guarded by Mu:
  std::map<MHD_Connection*, detail::ConnectionState> Connections;
  std::set<std::shared_ptr<PushStream>> Streams;
  std::map<std::shared_ptr<Deferred>, SteadyClock::time_point> Pending;  // with its deadline
  bool Stopping = false;
  uint64_t Generation = 0;  // moves whenever a deadline may have come nearer
  std::condition_variable_any Changed;
  std::jthread Reaper;

  void Connected(detail::Listener& l, MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    std::lock_guard lock(Mu);
    detail::ConnectionState& s = Connections[c];
    s.Owner = &l;
    s.Fd = info ? info->connect_fd : -1;
    s.Deadline = SteadyClock::now() + Bounds.HeadTimeout;
    if (++l.Open > l.Cap / 4 * 3) evictOldestIdle(l, c);
    ++Generation;
    Changed.notify_all();
  }
  void Closed(MHD_Connection* c) {
    std::lock_guard lock(Mu);
    auto it = Connections.find(c);
    if (it == Connections.end()) return;
    if (it->second.Owner) --it->second.Owner->Open;
    Connections.erase(it);
  }
  // Near the cap, a new connection takes the place of the one that has waited longest without
  // a whole request head: a flood of idle connections then only pushes out its own, and a
  // client that sends its request at once gets in. Under Mu.
  void evictOldestIdle(const detail::Listener& l, MHD_Connection* keep) {
    detail::ConnectionState* oldest = nullptr;
    for (auto& [c, s] : Connections) {
      if (c == keep || s.Owner != &l || !s.WaitingForHead || s.Shut) continue;
      if (!oldest || s.Deadline < oldest->Deadline) oldest = &s;
    }
    if (!oldest) return;
    ::shutdown(oldest->Fd, SHUT_RDWR);
    oldest->Shut = true;
  }
  void HeadArrived(MHD_Connection* c) {
    std::lock_guard lock(Mu);
    if (auto it = Connections.find(c); it != Connections.end()) it->second.WaitingForHead = false;
  }
  // A kept-alive connection has the same time for its next request head.
  void Answered(MHD_Connection* c) {
    std::lock_guard lock(Mu);
    if (auto it = Connections.find(c); it != Connections.end()) {
      it->second.WaitingForHead = true;
      it->second.Deadline = SteadyClock::now() + Bounds.HeadTimeout;
      ++Generation;
      Changed.notify_all();
    }
  }
  // False when the server is stopping: the stream is ended at once.
  void AddStream(const std::shared_ptr<PushStream>& s) {
    std::lock_guard lock(Mu);
    if (Stopping) {
      s->End();
      return;
    }
    Streams.insert(s);
  }
  void RemoveStream(const std::shared_ptr<PushStream>& s) {
    std::lock_guard lock(Mu);
    Streams.erase(s);
  }
  void AddDeferred(const std::shared_ptr<Deferred>& d) {
    {
      std::lock_guard lock(Mu);
      if (!Stopping) {
        Pending[d] = SteadyClock::now() + d->Limit();
        ++Generation;
        Changed.notify_all();
        return;
      }
    }
    (void)d->Complete(Unavailable());
  }
  void RemoveDeferred(const std::shared_ptr<Deferred>& d) {
    std::lock_guard lock(Mu);
    Pending.erase(d);
  }
  static Response Unavailable() { return Response::Text(503, "not answered in time\n"); }

  // Shuts down connections whose head is overdue (the library then closes them as it would
  // any connection the peer ended) and answers deferred responses that are overdue.
  void Reap(std::stop_token stop) {
    std::unique_lock lock(Mu);
    while (!stop.stop_requested()) {
      auto now = SteadyClock::now();
      auto next = now + std::chrono::hours(1);
      std::vector<std::shared_ptr<Deferred>> overdue;
      for (auto it = Pending.begin(); it != Pending.end();) {
        if (it->second <= now) {
          overdue.push_back(it->first);
          it = Pending.erase(it);
        } else {
          next = std::min(next, it->second);
          ++it;
        }
      }
      if (!overdue.empty()) {
        // Completing resumes connections: not under Mu, which the listener's callbacks take.
        lock.unlock();
        for (const auto& d : overdue) (void)d->Complete(Unavailable());
        lock.lock();
        continue;
      }
      for (auto& [c, s] : Connections) {
        if (!s.WaitingForHead || s.Shut) continue;
        if (s.Deadline <= now) {
          ::shutdown(s.Fd, SHUT_RDWR);
          s.Shut = true;
        } else {
          next = std::min(next, s.Deadline);
        }
      }
      uint64_t seen = Generation;
      Changed.wait_until(lock, stop, next, [&] { return Generation != seen; });
    }
  }
};

namespace {

using detail::Access;
using detail::Listener;
using detail::RequestContext;

MHD_Response* fixedResponse(const std::string& body) {
  return MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                         MHD_RESPMEM_MUST_COPY);
}

struct SizedContext {
  BodyReader Read;
  uint64_t First = 0;
  uint64_t Length = 0;
};

ssize_t readSized(void* cls, uint64_t pos, char* buf, size_t max) {
  auto* ctx = static_cast<SizedContext*>(cls);
  if (pos >= ctx->Length) return MHD_CONTENT_READER_END_OF_STREAM;
  size_t want = static_cast<size_t>(std::min<uint64_t>(max, ctx->Length - pos));
  auto n = ctx->Read(ctx->First + pos, std::span<char>(buf, want));
  if (!n || *n == 0 || *n > want) return MHD_CONTENT_READER_END_WITH_ERROR;
  return static_cast<ssize_t>(*n);
}

ssize_t readPushed(void* cls, uint64_t, char* buf, size_t max) {
  return Access::Read(**static_cast<std::shared_ptr<PushStream>*>(cls), buf, max);
}

bool isLengthHeader(std::string_view name) {
  constexpr std::string_view kName = "content-length";
  return name.size() == kName.size() &&
         std::equal(name.begin(), name.end(), kName.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

MHD_Result queue(Listener& l, MHD_Connection* c, const Request& req, Response res,
                 RequestContext& ctx) {
  MHD_Response* r = nullptr;
  unsigned status = static_cast<unsigned>(res.Status);
  if (auto* body = std::get_if<std::string>(&res.Body)) {
    r = fixedResponse(*body);
  } else if (auto* sized = std::get_if<SizedBody>(&res.Body)) {
    RangeAnswer range{};
    if (status == 200) range = ResolveRange(req.Header("Range"), sized->Length);
    if (req.Header("If-Range")) range = {};  // no validators to compare: the whole body
    res.Headers.emplace_back("Accept-Ranges", "bytes");
    if (range.Kind == RangeAnswer::kUnsatisfiable) {
      status = 416;
      res.Headers.emplace_back("Content-Range", fmt::format("bytes */{}", sized->Length));
      r = fixedResponse("");
    } else {
      auto* sc = new SizedContext{std::move(sized->Read), 0, sized->Length};
      if (range.Kind == RangeAnswer::kPart) {
        status = 206;
        sc->First = range.Part.First;
        sc->Length = range.Part.Length;
        res.Headers.emplace_back(
            "Content-Range", fmt::format("bytes {}-{}/{}", range.Part.First,
                                         range.Part.First + range.Part.Length - 1, sized->Length));
      }
      r = MHD_create_response_from_callback(sc->Length, kStreamBlock, readSized, sc,
                                            [](void* p) { delete static_cast<SizedContext*>(p); });
      if (!r) delete sc;
    }
  } else {
    auto& stream = std::get<std::shared_ptr<PushStream>>(res.Body);
    auto* holder = new std::shared_ptr<PushStream>(stream);
    r = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, kStreamBlock, readPushed, holder,
        [](void* p) { delete static_cast<std::shared_ptr<PushStream>*>(p); });
    if (!r) {
      delete holder;
    } else {
      Access::Bind(*stream, c);
      ctx.Stream = stream;
      l.Owner->AddStream(stream);
    }
  }
  if (!r) return MHD_NO;
  for (const auto& [name, value] : res.Headers) {
    if (isLengthHeader(name)) continue;  // the library sets it from the body
    MHD_add_response_header(r, name.c_str(), value.c_str());
  }
  MHD_Result ok = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return ok;
}

Response notFound() {
  Response r = Response::Text(404, "404 page not found\n");
  r.Headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

Response dispatch(const Listener& l, const Request& req) {
  bool pathMatched = false;
  std::string allowed;
  for (const Route& route : l.Config.Routes) {
    bool match = route.Prefix ? req.Path().starts_with(route.Path) : req.Path() == route.Path;
    if (!match) continue;
    pathMatched = true;
    if (req.Method() == route.Method || (route.Method == "GET" && req.Method() == "HEAD")) {
      try {
        return route.Handle(req);
      } catch (...) {
        return Response::Text(500, "internal error\n");
      }
    }
    allowed += (allowed.empty() ? "" : ", ") + route.Method;
  }
  if (!pathMatched) return notFound();
  Response r = Response::Text(405, "method not allowed\n");
  r.Headers.emplace_back("Allow", allowed);
  return r;
}

// Queues the deferred answer once it is there; until then the connection sleeps.
MHD_Result queueOrSleep(Listener& l, MHD_Connection* c, const Request& req, RequestContext& ctx) {
  auto answer = Access::TakeOrSleep(*ctx.Later, c);
  if (!answer) return MHD_YES;
  ctx.Queued = true;
  if (std::holds_alternative<std::shared_ptr<Deferred>>(answer->Body)) {
    *answer = Response::Text(500, "internal error\n");
  }
  return queue(l, c, req, std::move(*answer), ctx);
}

MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method,
                     const char* version, const char*, size_t* upload_size, void** req_cls) {
  auto& l = *static_cast<Listener*>(cls);
  if (*req_cls) {
    auto* ctx = static_cast<RequestContext*>(*req_cls);
    // The call once the whole request is in, and again whenever a sleeping connection wakes.
    if (*upload_size == 0 && ctx->Later && !ctx->Queued) {
      return queueOrSleep(l, c, Access::MakeRequest(c, method, url), *ctx);
    }
    // A body nobody asked for: the answer is already queued (or due), the rest is dropped.
    *upload_size = 0;
    return MHD_YES;
  }
  auto* ctx = new RequestContext;
  *req_cls = ctx;
  l.Owner->HeadArrived(c);
  Request req = Access::MakeRequest(c, method, url);

  size_t head = std::strlen(method) + std::strlen(url) + std::strlen(version) + 4 + 2;
  MHD_get_connection_values(c, MHD_HEADER_KIND, addHeaderSize, &head);
  MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, addHeaderSize, &head);
  if (head > l.Owner->Bounds.MaxHead) {
    return queue(l, c, req, Response::Text(431, "request head too large\n"), *ctx);
  }
  Response res = dispatch(l, req);
  if (auto* later = std::get_if<std::shared_ptr<Deferred>>(&res.Body)) {
    if (!*later) return queue(l, c, req, Response::Text(500, "internal error\n"), *ctx);
    // Answered, or put to sleep, at the library's next call, once the whole request is in: an
    // answer queued from a connection woken before that would close the connection after it.
    ctx->Later = std::move(*later);
    l.Owner->AddDeferred(ctx->Later);
    return MHD_YES;
  }
  return queue(l, c, req, std::move(res), *ctx);
}

void onCompleted(void* cls, MHD_Connection* c, void** req_cls, MHD_RequestTerminationCode) {
  auto& l = *static_cast<Listener*>(cls);
  auto* ctx = static_cast<RequestContext*>(*req_cls);
  *req_cls = nullptr;
  if (ctx && ctx->Stream) {
    Access::Unbind(*ctx->Stream);
    l.Owner->RemoveStream(ctx->Stream);
  }
  if (ctx && ctx->Later) {
    Access::Unbind(*ctx->Later);
    l.Owner->RemoveDeferred(ctx->Later);
  }
  delete ctx;
  l.Owner->Answered(c);
}

void onConnection(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
  auto& l = *static_cast<Listener*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    l.Owner->Connected(l, c);
  } else {
    l.Owner->Closed(c);
  }
}

}  // namespace

std::optional<std::string_view> Request::Header(std::string_view name) const {
  const char* v = MHD_lookup_connection_value(static_cast<MHD_Connection*>(connection_),
                                              MHD_HEADER_KIND, std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string_view(v);
}

std::optional<std::string> Request::Query(std::string_view name) const {
  const char* v = MHD_lookup_connection_value(static_cast<MHD_Connection*>(connection_),
                                              MHD_GET_ARGUMENT_KIND, std::string(name).c_str());
  if (!v) return std::nullopt;
  // The unescape callback keeps escapes so that paths keep their encoded slashes; it does the
  // same to query arguments, which are decoded here.
  std::string out(v);
  out.resize(MHD_http_unescape(out.data()));
  return out;
}

Response Response::Later(std::shared_ptr<Deferred> deferred) {
  Response r;
  r.Body = std::move(deferred);
  return r;
}

bool Deferred::Complete(Response response) {
  std::lock_guard lock(mu_);
  if (answered_) return false;
  answered_ = true;
  answer_ = std::move(response);
  // Only a sleeping connection is resumed, and the library never closes one while it sleeps.
  if (connection_)
    MHD_resume_connection(static_cast<MHD_Connection*>(std::exchange(connection_, nullptr)));
  return true;
}

Response Response::Text(int status, std::string body, std::string type) {
  Response r;
  r.Status = status;
  r.Headers.emplace_back("Content-Type", std::move(type));
  r.Body = std::move(body);
  return r;
}

Result<std::pair<std::string, int>> ParseListenAddress(std::string_view text) {
  auto bad = [&] { return Fail(fmt::format("bad listen address {:?}", std::string(text))); };
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return bad();
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad();
  }
  int p = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535) {
    return bad();
  }
  std::string h(host);
  in6_addr a6{};
  in_addr a4{};
  if (!h.empty() && ::inet_pton(AF_INET, h.c_str(), &a4) != 1 &&
      ::inet_pton(AF_INET6, h.c_str(), &a6) != 1) {
    return bad();
  }
  return std::pair<std::string, int>(std::move(h), p);
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Server>> Server::Start(std::vector<ListenerConfig> listeners,
                                              Limits limits) {
  auto impl = std::make_unique<Impl>();
  impl->Bounds = limits;
  std::vector<UniqueFd> sockets;
  for (const ListenerConfig& cfg : listeners) {
    auto fd = listenSocket(cfg.Address, cfg.Port);
    if (!fd) return Fail(fd.error());
    sockets.push_back(std::move(*fd));
  }
  std::unique_ptr<Server> server(new Server(std::move(impl)));
  Impl& im = *server->impl_;
  im.Reaper = std::jthread([&im](std::stop_token stop) { im.Reap(stop); });
  for (size_t i = 0; i < listeners.size(); ++i) {
    auto l = std::make_unique<Listener>();
    l->Owner = &im;
    l->Config = std::move(listeners[i]);
    l->Port = boundPort(sockets[i].get());
    l->Cap = connectionCap(l->Config.MaxConnections);
    unsigned idle = static_cast<unsigned>(limits.IdleTimeout.count());
    l->Daemon = MHD_start_daemon(
        MHD_USE_EPOLL | MHD_USE_INTERNAL_POLLING_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr,
        nullptr, onRequest, l.get(), MHD_OPTION_LISTEN_SOCKET, sockets[i].get(),
        MHD_OPTION_CONNECTION_LIMIT, l->Cap, MHD_OPTION_CONNECTION_TIMEOUT, idle,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_NOTIFY_COMPLETED,
        onCompleted, l.get(), MHD_OPTION_NOTIFY_CONNECTION, onConnection, l.get(),
        MHD_OPTION_UNESCAPE_CALLBACK, keepEscapes, nullptr, MHD_OPTION_END);
    if (!l->Daemon) {
      return Fail(fmt::format("listen tcp {}: the HTTP library could not start",
                              shownAddress(l->Config.Address, l->Port)));
    }
    (void)sockets[i].release();  // the daemon closes it when it stops
    im.Listeners.push_back(std::move(l));
  }
  return server;
}

Server::~Server() {
  std::map<std::shared_ptr<Deferred>, SteadyClock::time_point> pending;
  {
    // A suspended connection must be resumed before its daemon stops: ending every stream
    // and answering every deferred response wakes each one, and none can sleep anew once
    // Stopping is set.
    std::lock_guard lock(impl_->Mu);
    impl_->Stopping = true;
    for (const auto& s : impl_->Streams) s->End();
    pending.swap(impl_->Pending);
  }
  for (const auto& [d, deadline] : pending) (void)d->Complete(Impl::Unavailable());
  impl_->Reaper.request_stop();
  impl_->Reaper = {};
  for (auto& l : impl_->Listeners) MHD_stop_daemon(l->Daemon);
}

int Server::Port(size_t listener) const { return impl_->Listeners.at(listener)->Port; }

size_t Server::Connections(size_t listener) const {
  const MHD_DaemonInfo* info = MHD_get_daemon_info(impl_->Listeners.at(listener)->Daemon,
                                                   MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
  return info ? info->num_connections : 0;
}

}  // namespace support::http
