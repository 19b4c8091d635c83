// An HTTP/1.1 server on GNU libmicrohttpd: each listener (address and port with its own
// routes) is served by one epoll thread of the library, never a thread per client. Answers are
// fixed bodies, bodies of known length read as the client takes them (with single byte
// ranges), or open-ended streams fed by a producer (push_stream.h).
//
// Limits that hold against any client: a request head of more than Limits::MaxHead bytes gets
// 431; a connection that has not sent a whole request head within Limits::HeadTimeout (a slow
// sender, or an idle keep-alive) is closed; one that makes no progress for Limits::IdleTimeout
// while a response is due (a client that stopped reading) is closed; a listener holds at most
// MaxConnections connections and leaves further ones waiting in the kernel's backlog, so the
// process keeps its descriptors for other work. From three quarters of the cap on, each new
// connection pushes out the one that has waited longest for its request head, so a flood of
// idle connections cannot keep a client that sends its request at once from being served. Handlers
// run on the listener's thread and must not block: work that waits (the disk, other hosts)
// answers with a Deferred and completes it from another thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/error.h"
#include "support/http/push_stream.h"

namespace support::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class Request {
 public:
  std::string_view Method() const { return method_; }
  // As sent, without the query, not percent-decoded.
  std::string_view Path() const { return path_; }
  // Case-insensitive name; the first value when repeated.
  std::optional<std::string_view> Header(std::string_view name) const;
  // A query argument, percent-decoded; the first value when repeated.
  std::optional<std::string> Query(std::string_view name) const;

 private:
  friend struct detail::Access;
  Request(void* connection, std::string_view method, std::string_view path)
      : connection_(connection), method_(method), path_(path) {}
  void* connection_;
  std::string_view method_, path_;
};

// Fills out with the body's bytes from offset on and returns how many it wrote (at least one);
// an error cuts the connection. Runs on the listener's thread.
using BodyReader = std::function<Result<size_t>(uint64_t offset, std::span<char> out)>;

struct SizedBody {
  uint64_t Length = 0;
  BodyReader Read;
};

class Deferred;

struct Response {
  int Status = 200;
  HeaderList Headers;
  // A fixed body, one of known length, a stream that ends when its producer ends it, or (with
  // Status and Headers unused) the answer another thread gives later.
  std::variant<std::string, SizedBody, std::shared_ptr<PushStream>, std::shared_ptr<Deferred>> Body;

  static Response Text(int status, std::string body,
                       std::string type = "text/plain; charset=utf-8");
  static Response Later(std::shared_ptr<Deferred> deferred);
};

// An answer completed from any thread after the handler returned: the connection sleeps
// meanwhile and the listener serves others. One not completed within its limit (from the time
// the handler returned) is answered 503, and so is one pending when the server stops; a
// completion after that is ignored.
class Deferred {
 public:
  explicit Deferred(std::chrono::milliseconds limit = std::chrono::seconds(30)) : limit_(limit) {}
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

  // False when the request was already answered (limit, stop, a completion before). The
  // response must not itself be deferred.
  bool Complete(Response response);
  std::chrono::milliseconds Limit() const { return limit_; }

 private:
  friend struct detail::Access;
  const std::chrono::milliseconds limit_;
  std::mutex mu_;
  // Guarded by mu_:
  std::optional<Response> answer_;  // until the server takes it
  bool answered_ = false;           // Complete was called (or the server answered it)
  void* connection_ = nullptr;      // the MHD connection, while it sleeps
};

using Handler = std::function<Response(const Request&)>;

struct Route {
  std::string Method;  // "GET" also answers HEAD
  std::string Path;    // exact, or a prefix when Prefix
  bool Prefix = false;
  Handler Handle;
};

struct ListenerConfig {
  // A numeric IPv4 or IPv6 address; empty binds every address (IPv6 and IPv4 where the host
  // has IPv6, else IPv4).
  std::string Address;
  int Port = 0;  // 0 lets the system choose
  std::vector<Route> Routes;
  unsigned MaxConnections = 256;  // lowered to a quarter of the descriptor limit if above
};

struct Limits {
  size_t MaxHead = 8192;
  std::chrono::milliseconds HeadTimeout{5000};
  std::chrono::seconds IdleTimeout{10};
};

// "HOST:PORT", "[V6]:PORT" or ":PORT" (every address).
Result<std::pair<std::string, int>> ParseListenAddress(std::string_view text);

class Server {
 public:
  // Binds every listener and starts serving; nothing is served when one fails. The error
  // reads "listen tcp <address>:<port>: <cause>" (address empty for every address).
  static Result<std::unique_ptr<Server>> Start(std::vector<ListenerConfig> listeners,
                                               Limits limits = {});
  // Ends every stream, closes every connection and listener.
  ~Server();

  int Port(size_t listener) const;
  // Connections the listener holds now.
  size_t Connections(size_t listener) const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace support::http
