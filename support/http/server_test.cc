#include "support/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/unique_fd.h"

namespace support::http {
namespace {

using namespace std::chrono_literals;

// A raw loopback client whose every wait is bounded.
class Client {
 public:
  explicit Client(int port, bool wait = true) {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (rc != 0 && errno != EINPROGRESS) ADD_FAILURE() << "connect: " << std::strerror(errno);
    if (wait) waitFor(POLLOUT, 5s);
  }
  // Sends all of data unless the server closes first; false then.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      if (!waitFor(POLLOUT, 5s)) return false;
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
      // Reads what the server answered meanwhile, so an early answer is not lost to a reset; an
      // answer to the whole of data is no failure.
      readAvailable();
      if (!in_.empty() && !data.empty()) return false;
    }
    return true;
  }
  // Reads until in_ holds at least n bytes, the peer closes, or within.
  bool ReadAtLeast(size_t n, std::chrono::milliseconds within = 5000ms) {
    auto until = std::chrono::steady_clock::now() + within;
    while (in_.size() < n && !closed_) {
      auto left = until - std::chrono::steady_clock::now();
      if (left <= 0ms) return false;
      if (!waitFor(POLLIN, std::chrono::duration_cast<std::chrono::milliseconds>(left))) continue;
      readAvailable();
    }
    return in_.size() >= n;
  }
  // Reads until the peer closes; false when it has not within.
  bool ReadToClose(std::chrono::milliseconds within = 5000ms) {
    ReadAtLeast(SIZE_MAX, within);
    return closed_;
  }
  // The head of the answer once it is whole ("" when it did not come).
  std::string Head(std::chrono::milliseconds within = 5000ms) {
    auto until = std::chrono::steady_clock::now() + within;
    while (in_.find("\r\n\r\n") == std::string::npos && !closed_ &&
           std::chrono::steady_clock::now() < until) {
      ReadAtLeast(in_.size() + 1, 100ms);
    }
    size_t end = in_.find("\r\n\r\n");
    if (end == std::string::npos) return "";
    std::string head = in_.substr(0, end + 4);
    in_.erase(0, end + 4);
    return head;
  }
  int Status(const std::string& head) const {
    return head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0;
  }
  std::string& In() { return in_; }
  bool Closed() const { return closed_; }

 private:
  bool waitFor(short events, std::chrono::milliseconds within) {
    pollfd p{fd_.get(), events, 0};
    return ::poll(&p, 1, static_cast<int>(within.count())) > 0;
  }
  void readAvailable() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n > 0) {
        in_.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) closed_ = true;
      return;
    }
  }
  UniqueFd fd_;
  std::string in_;
  bool closed_ = false;
};

std::string get(std::string_view path, std::string_view headers = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n{}\r\n", path, headers);
}

// The body of a chunked answer once complete (RFC 9112 7.1); nullopt while incomplete.
std::optional<std::string> dechunked(const std::string& in) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t eol = in.find("\r\n", pos);
    if (eol == std::string::npos) return std::nullopt;
    size_t n = std::stoul(in.substr(pos, eol - pos), nullptr, 16);
    if (n == 0) return out;
    if (in.size() < eol + 2 + n + 2) return std::nullopt;
    out += in.substr(eol + 2, n);
    pos = eol + 2 + n + 2;
  }
}

size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// A server on a free loopback port with the routes a test gives.
std::unique_ptr<Server> start(std::vector<Route> routes, Limits limits = {},
                              unsigned max_connections = 256) {
  ListenerConfig cfg;
  cfg.Address = "127.0.0.1";
  cfg.Routes = std::move(routes);
  cfg.MaxConnections = max_connections;
  auto s = Server::Start({std::move(cfg)}, limits);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

Route echoPath(std::string path, bool prefix = false) {
  return {"GET", std::move(path), prefix,
          [](const Request& r) { return Response::Text(200, std::string(r.Path())); }};
}

TEST(Server, RoutesFixedAnswers) {
  auto s =
      start({echoPath("/exact"),
             echoPath("/tree/", true),
             {"POST", "/exact", false, [](const Request&) { return Response::Text(201, "made"); }},
             {"GET", "/query", false, [](const Request& r) {
                return Response::Text(
                    200, r.Query("x").value_or("(none)") + "|" + r.Query("y").value_or("(none)"));
              }}});
  ASSERT_TRUE(s);
  struct Case {
    std::string Request;
    int Status;
    std::string Body;
  };
  const Case cases[] = {
      {get("/exact"), 200, "/exact"},
      {get("/exact?x=1"), 200, "/exact"},
      {get("/tree/a/b"), 200, "/tree/a/b"},
      {get("/tree/a%2Fb/..%2e"), 200, "/tree/a%2Fb/..%2e"},  // handlers see the path as sent
      // Query arguments are percent-decoded, though the path keeps its escapes.
      {get("/query?x=2027-01-02T10%3A00%3A00Z&y=gate%20cam%2F1"), 200,
       "2027-01-02T10:00:00Z|gate cam/1"},
      {get("/query?y=a%26b"), 200, "(none)|a&b"},
      {get("/exactly"), 404, "404 page not found\n"},
      {get("/tree"), 404, "404 page not found\n"},
      {"POST /exact HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 201, "made"},
      {"PUT /exact HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405, "method not allowed\n"},
      {"HEAD /exact HTTP/1.1\r\nHost: x\r\n\r\n", 200, ""},
  };
  for (const Case& c : cases) {
    Client cl(s->Port(0));
    ASSERT_TRUE(cl.Send(c.Request));
    std::string head = cl.Head();
    EXPECT_EQ(cl.Status(head), c.Status) << c.Request;
    size_t len = c.Body.size();
    if (c.Request.starts_with("HEAD")) len = 0;
    cl.ReadAtLeast(len, 2000ms);
    EXPECT_EQ(cl.In().substr(0, len), c.Body) << c.Request;
  }
}

TEST(Server, HeadsAboveTheLimitGet431AndLeaveNoMemoryBehind) {
  auto s = start({echoPath("/")});
  ASSERT_TRUE(s);
  auto headOf = [](size_t size) {
    std::string filler = "X-Fill: " + std::string(size, 'a') + "\r\n";
    return get("/", filler);
  };
  auto many = [] {
    std::string lines;
    for (int i = 0; i < 100000; ++i) lines += "A: b\r\n";
    return get("/", lines);
  };
  struct Case {
    std::string Name;
    std::string Request;
    int Status;
  };
  const Case cases[] = {
      {"7.9 KiB", headOf(8000), 200},      {"8.1 KiB", headOf(8300), 431},
      {"20 KiB", headOf(20000), 431},      {"1 MiB in one line", headOf(1 << 20), 431},
      {"100000 short lines", many(), 431},
  };
  for (const Case& c : cases) {
    Client cl(s->Port(0));
    cl.Send(c.Request);
    EXPECT_EQ(cl.Status(cl.Head()), c.Status) << c.Name;
  }
  // Huge heads again and again: the server keeps no more than a connection's bounded pool.
  const std::string huge = headOf(3 << 20);
  size_t before = residentBytes();
  for (int i = 0; i < 8; ++i) {
    Client cl(s->Port(0));
    cl.Send(huge);
    EXPECT_EQ(cl.Status(cl.Head()), 431);
  }
  EXPECT_LT(residentBytes(), before + (4 << 20));
}

TEST(Server, SlowSenderIsClosedWhileOthersAreServed) {
  Limits limits;
  limits.HeadTimeout = 1000ms;
  auto s = start({echoPath("/")}, limits);
  ASSERT_TRUE(s);
  Client slow(s->Port(0)), idle(s->Port(0));
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\n"));
  // One header line every 200 ms never completes the head.
  for (int i = 0; i < 25 && !slow.Closed(); ++i) {
    slow.Send("X-Drip: 1\r\n");
    Client other(s->Port(0));
    ASSERT_TRUE(other.Send(get("/")));
    EXPECT_EQ(other.Status(other.Head()), 200);
    slow.ReadAtLeast(1, 200ms);
  }
  EXPECT_TRUE(slow.Closed());
  EXPECT_TRUE(slow.In().empty());
  EXPECT_TRUE(idle.ReadToClose());
  // A kept-alive connection gets the same time for its next head.
  Client keep(s->Port(0));
  ASSERT_TRUE(keep.Send(get("/")));
  EXPECT_EQ(keep.Status(keep.Head()), 200);
  EXPECT_TRUE(keep.ReadToClose());
}

// Streams made by a "/live" route, in the order the requests came.
struct LiveRoute {
  std::mutex Mu;
  std::vector<std::shared_ptr<PushStream>> Made;
  size_t MaxQueued = 1 << 20;

  Route Make() {
    return {"GET", "/live", false, [this](const Request&) {
              auto st = std::make_shared<PushStream>(MaxQueued);
              {
                std::lock_guard lock(Mu);
                Made.push_back(st);
              }
              Response r;
              r.Headers.emplace_back("Content-Type", "video/mp4");
              r.Body = st;
              return r;
            }};
  }
  std::shared_ptr<PushStream> At(size_t i) {
    std::lock_guard lock(Mu);
    return i < Made.size() ? Made[i] : nullptr;
  }
  // Sends c's request and returns the stream the server made for it (null on failure).
  std::shared_ptr<PushStream> Watch(Client& c) {
    size_t index = 0;
    {
      std::lock_guard lock(Mu);
      index = Made.size();
    }
    c.Send(get("/live"));
    std::string head = c.Head();
    EXPECT_EQ(c.Status(head), 200);
    EXPECT_NE(head.find("Content-Type: video/mp4"), std::string::npos);
    return At(index);
  }
};

TEST(Server, PushedStreamSendsWhatIsQueuedAndEnds) {
  LiveRoute live;
  auto s = start({live.Make()});
  ASSERT_TRUE(s);
  Client c(s->Port(0));
  auto st = live.Watch(c);
  ASSERT_TRUE(st);
  // Chunks shared with another stream: each reaches its client whole and in order.
  auto other = std::make_shared<PushStream>(1 << 20);
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    Chunk ch = Chunk::Of(std::string(1000 + i * 97, static_cast<char>('a' + i % 26)));
    Chunk parts[] = {Chunk::Of(fmt::format("[{}]", i)), ch};
    EXPECT_EQ(st->Push(parts), PushStream::Pushed::kQueued);
    EXPECT_EQ(other->Push(ch), PushStream::Pushed::kQueued);
    expected += fmt::format("[{}]", i) + std::string(ch.Bytes.begin(), ch.Bytes.end());
    if (i % 10 == 0) c.ReadAtLeast(1, 100ms);  // the connection sleeps and wakes between
  }
  st->End();
  EXPECT_EQ(st->Push(Chunk::Of("late")), PushStream::Pushed::kGone);
  ASSERT_TRUE(c.ReadAtLeast(expected.size(), 5000ms));
  std::optional<std::string> body;
  for (int i = 0; i < 50 && !(body = dechunked(c.In())); ++i)
    c.ReadAtLeast(c.In().size() + 1, 100ms);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, expected);
  EXPECT_EQ(st->Sent(), expected.size());
  for (int i = 0; i < 50 && !st->Gone(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(st->Gone());
}

TEST(Server, ClientThatStopsReadingFillsOnlyItsOwnQueue) {
  LiveRoute live;
  live.MaxQueued = 256 * 1024;
  auto s = start({live.Make()});
  ASSERT_TRUE(s);
  Client stalled(s->Port(0)), reading(s->Port(0));
  auto st = live.Watch(stalled), rd = live.Watch(reading);
  ASSERT_TRUE(st && rd);

  Chunk ch = Chunk::Of(std::string(16 * 1024, 'v'));
  int full = 0;
  size_t delivered = 0;
  for (int i = 0; i < 2000; ++i) {
    if (st->Push(ch) == PushStream::Pushed::kFull) ++full;
    EXPECT_LE(st->Queued(), live.MaxQueued);
    ASSERT_EQ(rd->Push(ch), PushStream::Pushed::kQueued) << i;
    delivered += ch.Bytes.size();
    // The reading client keeps up however far the stalled one is behind.
    reading.ReadAtLeast(delivered, 2000ms);
    ASSERT_GE(reading.In().size(), delivered) << i;
  }
  EXPECT_GT(full, 0);  // socket buffers and the queue are full; the rest was refused
  st->Drop();
  EXPECT_EQ(st->Queued(), 0u);
  EXPECT_TRUE(st->Gone());
  EXPECT_TRUE(stalled.ReadToClose(5000ms));
  // Its connection is gone from the server; the reading one stays.
  for (int i = 0; i < 50 && s->Connections(0) != 1; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(s->Connections(0), 1u);
  EXPECT_FALSE(rd->Gone());
}

TEST(Server, SizedBodyServesRanges) {
  std::string data;
  for (int i = 0; i < 100000; ++i) data += static_cast<char>('0' + i % 73);
  Route file{"GET", "/file", false, [&](const Request&) {
               Response r;
               r.Headers.emplace_back("Content-Type", "application/octet-stream");
               r.Body = SizedBody{data.size(), [&](uint64_t off, std::span<char> out) {
                                    size_t n = std::min(out.size(), data.size() - off);
                                    std::memcpy(out.data(), data.data() + off, n);
                                    return Result<size_t>(n);
                                  }};
               return r;
             }};
  auto s = start({file});
  ASSERT_TRUE(s);
  struct Case {
    std::string Range;
    int Status;
    size_t First, Length;
    std::string ContentRange;
  };
  const Case cases[] = {
      {"", 200, 0, 100000, ""},
      {"Range: bytes=0-9\r\n", 206, 0, 10, "bytes 0-9/100000"},
      {"Range: bytes=99990-\r\n", 206, 99990, 10, "bytes 99990-99999/100000"},
      {"Range: bytes=-3\r\n", 206, 99997, 3, "bytes 99997-99999/100000"},
      {"Range: bytes=1000-70999\r\n", 206, 1000, 70000, "bytes 1000-70999/100000"},
      {"Range: bytes=100000-\r\n", 416, 0, 0, "bytes */100000"},
      {"Range: bytes=0-1,4-5\r\n", 200, 0, 100000, ""},
  };
  for (const Case& c : cases) {
    Client cl(s->Port(0));
    ASSERT_TRUE(cl.Send(get("/file", c.Range)));
    std::string head = cl.Head();
    EXPECT_EQ(cl.Status(head), c.Status) << c.Range;
    EXPECT_NE(head.find(fmt::format("Content-Length: {}\r\n", c.Length)), std::string::npos)
        << head;
    if (!c.ContentRange.empty()) {
      EXPECT_NE(head.find("Content-Range: " + c.ContentRange + "\r\n"), std::string::npos) << head;
    }
    ASSERT_TRUE(cl.ReadAtLeast(c.Length)) << c.Range;
    EXPECT_EQ(cl.In(), data.substr(c.First, c.Length)) << c.Range;
  }
}

TEST(Server, ConnectionCapKeepsDescriptorsWhileAStreamGoesOn) {
  LiveRoute live;
  Limits limits;
  limits.HeadTimeout = 60s;  // the idle ones are not timed out here: they must be pushed out
  constexpr unsigned kCap = 20;
  auto s = start({live.Make(), echoPath("/")}, limits, kCap);
  ASSERT_TRUE(s);
  Client viewer(s->Port(0));
  auto st = live.Watch(viewer);
  ASSERT_TRUE(st);

  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<Client>(s->Port(0), false));
  std::string expected;
  for (int i = 0; i < 20; ++i) {
    std::string piece = fmt::format("piece {};", i);
    ASSERT_EQ(st->Push(Chunk::Of(piece)), PushStream::Pushed::kQueued);
    expected += piece;
    EXPECT_LE(s->Connections(0), kCap);
    std::this_thread::sleep_for(100ms);
  }
  // The stream went on beside them; chunk framing aside, every piece arrived.
  ASSERT_TRUE(viewer.ReadAtLeast(expected.size()));
  for (int i = 0; i < 20; ++i) {
    EXPECT_NE(viewer.In().find(fmt::format("piece {};", i)), std::string::npos) << i;
  }
  // While the idle ones stay connected, a request that comes whole is answered.
  bool served = false;
  for (int i = 0; i < 30 && !served; ++i) {
    Client c(s->Port(0));
    c.Send(get("/"));
    served = c.Status(c.Head(500ms)) == 200;
  }
  EXPECT_TRUE(served);
  EXPECT_LE(s->Connections(0), kCap);
  EXPECT_FALSE(st->Gone());
}

TEST(Server, StoppingEndsSleepingStreams) {
  LiveRoute live;
  auto s = start({live.Make()});
  ASSERT_TRUE(s);
  Client c(s->Port(0));
  auto st = live.Watch(c);
  ASSERT_TRUE(st);
  std::this_thread::sleep_for(50ms);  // the connection suspends on its empty queue
  s.reset();
  EXPECT_TRUE(st->Gone());
  EXPECT_EQ(st->Push(Chunk::Of("x")), PushStream::Pushed::kGone);
  EXPECT_TRUE(c.ReadToClose());
}

// Deferred answers made by a "/later" route, in the order the requests came.
struct LaterRoute {
  std::mutex Mu;
  std::vector<std::shared_ptr<Deferred>> Made;
  std::chrono::milliseconds Limit{30000};

  Route Make() {
    return {"GET", "/later", false, [this](const Request&) {
              auto d = std::make_shared<Deferred>(Limit);
              std::lock_guard lock(Mu);
              Made.push_back(d);
              return Response::Later(d);
            }};
  }
  // The deferred of the index-th request once its handler ran (null when it did not).
  std::shared_ptr<Deferred> Wait(size_t index) {
    for (int i = 0; i < 250; ++i) {
      {
        std::lock_guard lock(Mu);
        if (index < Made.size()) return Made[index];
      }
      std::this_thread::sleep_for(20ms);
    }
    return nullptr;
  }
};

// "0123456789" as a body of known length.
Response digits() {
  Response r;
  r.Body = SizedBody{10, [](uint64_t off, std::span<char> out) {
                       for (size_t i = 0; i < out.size(); ++i) out[i] = char('0' + off + i);
                       return Result<size_t>(out.size());
                     }};
  return r;
}

TEST(Server, DeferredAnswerComesWhileOthersAreServed) {
  LaterRoute later;
  auto s = start({later.Make(), echoPath("/")});
  ASSERT_TRUE(s);
  Client waiting(s->Port(0)), sized(s->Port(0));
  ASSERT_TRUE(waiting.Send(get("/later")));
  auto d = later.Wait(0);
  ASSERT_TRUE(d);
  // The listener serves others meanwhile, on new connections and beside the sleeping one.
  for (int i = 0; i < 5; ++i) {
    Client other(s->Port(0));
    ASSERT_TRUE(other.Send(get("/")));
    EXPECT_EQ(other.Status(other.Head()), 200);
  }
  EXPECT_TRUE(waiting.In().empty());
  ASSERT_TRUE(sized.Send(get("/later")));
  auto e = later.Wait(1);
  ASSERT_TRUE(e);
  // Completed from another thread; the other one with a sized body.
  std::thread([d] {
    Response r = Response::Text(201, "made later");
    EXPECT_TRUE(d->Complete(std::move(r)));
  }).join();
  EXPECT_TRUE(e->Complete(digits()));
  EXPECT_FALSE(d->Complete(Response::Text(200, "twice")));
  std::string head = waiting.Head();
  EXPECT_EQ(waiting.Status(head), 201);
  ASSERT_TRUE(waiting.ReadAtLeast(10));
  EXPECT_EQ(waiting.In(), "made later");
  // The kept-alive connection serves its next request as usual.
  waiting.In().clear();
  ASSERT_TRUE(waiting.Send(get("/")));
  EXPECT_EQ(waiting.Status(waiting.Head()), 200);
  EXPECT_EQ(sized.Status(sized.Head()), 200);
  ASSERT_TRUE(sized.ReadAtLeast(10));
  EXPECT_EQ(sized.In(), "0123456789");
  // A range of a deferred sized body, too.
  Client part(s->Port(0));
  ASSERT_TRUE(part.Send(get("/later", "Range: bytes=2-4\r\n")));
  auto f = later.Wait(2);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->Complete(digits()));
  EXPECT_EQ(part.Status(part.Head()), 206);
  ASSERT_TRUE(part.ReadAtLeast(3));
  EXPECT_EQ(part.In(), "234");
}

TEST(Server, DeferredAnswerNeverCompletedGets503AtItsLimitOrWhenTheServerStops) {
  for (bool stop : {false, true}) {
    LaterRoute later;
    later.Limit = stop ? 30000ms : 300ms;
    auto s = start({later.Make()});
    ASSERT_TRUE(s);
    Client c(s->Port(0));
    ASSERT_TRUE(c.Send(get("/later")));
    auto d = later.Wait(0);
    ASSERT_TRUE(d);
    if (stop) {
      std::this_thread::sleep_for(50ms);  // the connection sleeps
      s.reset();
    }
    std::string head = c.Head();
    // A stopping server may close before the answer is out, never leave the client waiting.
    if (!stop || !head.empty()) {
      EXPECT_EQ(c.Status(head), 503) << stop;
    }
    EXPECT_FALSE(d->Complete(Response::Text(200, "too late"))) << stop;
    if (stop) {
      EXPECT_TRUE(c.ReadToClose());
    }
  }
}

TEST(Server, ListenFailures) {
  auto first = start({});
  ASSERT_TRUE(first);
  int port = first->Port(0);
  ListenerConfig taken{"127.0.0.1", port, {}, 8};
  auto second = Server::Start({taken});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(),
            fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", port));
  ListenerConfig bad{"localhost", 0, {}, 8};
  EXPECT_FALSE(Server::Start({bad}));
}

TEST(ParseListenAddress, Forms) {
  struct Case {
    std::string_view Text;
    bool Ok;
    std::string Host;
    int Port;
  };
  const Case cases[] = {
      {"127.0.0.1:9120", true, "127.0.0.1", 9120},
      {"[::1]:80", true, "::1", 80},
      {":9110", true, "", 9110},
      {"0.0.0.0:0", true, "0.0.0.0", 0},
      {"::1:80", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},
      {"host:80", false, "", 0},
      {"[::1:80", false, "", 0},
  };
  for (const Case& c : cases) {
    auto r = ParseListenAddress(c.Text);
    ASSERT_EQ(static_cast<bool>(r), c.Ok) << c.Text;
    if (!r) continue;
    EXPECT_EQ(r->first, c.Host) << c.Text;
    EXPECT_EQ(r->second, c.Port) << c.Text;
  }
}

}  // namespace
}  // namespace support::http
