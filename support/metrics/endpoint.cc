#include "support/metrics/endpoint.h"

#include "support/io.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>

#include <fmt/format.h>
#include <httplib.h>

#include "support/metrics/text_format.h"

namespace support::metrics {
namespace {

constexpr std::string_view kNotFoundBody = "404 page not found\n";
constexpr std::string_view kNotFoundType = "text/plain; charset=utf-8";

// A q parameter of 0 (0, 0.0, 0.000) refuses the coding; anything else accepts it.
bool refused(std::string_view params) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = support::TrimBlanks(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    std::string_view q = support::TrimBlanks(p.substr(2));
    return !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
  }
  return false;
}

// The C socket calls httplib makes, repeated to learn why a bind failed: httplib only says
// that it did.
std::string bindFailure(int family, int port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fmt::format("socket: {}", std::strerror(errno));
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  int rc;
  if (family == AF_INET6) {
    int no = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  int err = errno;
  ::close(fd);
  if (rc == 0) return "bind: failed";
  std::string text = std::strerror(err);
  // Lower case as the usual wording of this error: "address already in use".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return "bind: " + text;
}

bool hostHasIpv6() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// httplib's default sets SO_REUSEPORT, which would let a second program share the port
// instead of failing; plain SO_REUSEADDR only allows a quick restart.
void socketOptions(socket_t fd) {
  int yes = 1, no = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);  // fails harmlessly on IPv4
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Gives access to the listening socket, so Stop works even before listening has begun
// (httplib's own stop() does nothing until then).
class Server : public httplib::Server {
 public:
  void CloseListener() {
    socket_t fd = svr_sock_.exchange(INVALID_SOCKET);
    if (fd != INVALID_SOCKET) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }
};

}  // namespace

bool AcceptsGzip(std::string_view accept_encoding) {
  bool star = false;
  while (!accept_encoding.empty()) {
    size_t comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding =
        comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view coding = support::TrimBlanks(item.substr(0, semi));
    std::string_view params = semi == std::string_view::npos ? "" : item.substr(semi + 1);
    if (support::EqualsNoCase(coding, "gzip")) return !refused(params);
    if (coding == "*") star = !refused(params);
  }
  return star;
}

Result<std::string> Gzip(std::string_view data) {
  z_stream z{};
  // 15 window bits plus 16 asks zlib for the gzip wrapper instead of the zlib one.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("gzip: deflateInit2 failed");
  }
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail("gzip: deflate failed");
  return out;
}

struct Endpoint::Impl {
  Impl(const Registry& r, int p) : Registry(r), Port(p) {}
  const support::metrics::Registry& Registry;
  support::metrics::Server Server;
  int Port;
};

Endpoint::Endpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Endpoint::~Endpoint() { impl_->Server.CloseListener(); }

int Endpoint::Port() const { return impl_->Port; }

void Endpoint::Stop() { impl_->Server.CloseListener(); }

Result<std::unique_ptr<Endpoint>> Endpoint::Listen(const Registry& registry, int port) {
  auto impl = std::make_unique<Impl>(registry, port);
  Server& s = impl->Server;
  const Registry* reg = &impl->Registry;
  s.set_socket_options(socketOptions);
  // One handler for every method and path, ahead of httplib's routing, so a path other than
  // "/metrics" gets exactly the plain answer scrapers expect.
  s.set_pre_routing_handler([reg](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/metrics") {
      res.status = 404;
      res.body = kNotFoundBody;
      res.set_header("X-Content-Type-Options", "nosniff");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Status left to httplib: 200, or 206 when it serves a Range of the body.
    res.body = TextFormat(reg->Gather());
    res.set_header("Vary", "Accept-Encoding");
    if (AcceptsGzip(req.get_header_value("Accept-Encoding"))) {
      if (auto z = Gzip(res.body)) {
        res.body = std::move(*z);
        res.set_header("Content-Encoding", "gzip");
      }
    }
    return httplib::Server::HandlerResponse::Handled;
  });
  // The content type goes on only now: httplib compresses any text/* body on its own (and
  // with brotli too), so the handler leaves the type off while it decides.
  s.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    std::string_view type;
    if ((res.status == 200 || res.status == 206) && req.path == "/metrics") type = kTextContentType;
    if (res.status == 404) {
      type = kNotFoundType;
      // httplib cuts any body to a requested Range; the not-found answer stays whole.
      res.body = kNotFoundBody;
      res.headers.erase("Content-Range");
      res.headers.erase("Content-Length");
      res.set_header("Content-Length", std::to_string(res.body.size()));
    }
    if (type.empty()) return;
    res.headers.erase("Content-Type");
    res.set_header("Content-Type", std::string(type));
  });

  const int family = hostHasIpv6() ? AF_INET6 : AF_INET;
  const std::string host = family == AF_INET6 ? "::" : "0.0.0.0";
  bool bound = false;
  try {
    if (port == 0) {
      impl->Port = s.bind_to_any_port(host);
      bound = impl->Port > 0;
    } else {
      bound = s.bind_to_port(host, port);
    }
  } catch (const std::exception& e) {
    return Fail(fmt::format("listen tcp :{}: {}", port, e.what()));
  }
  if (!bound) return Fail(fmt::format("listen tcp :{}: {}", port, bindFailure(family, port)));
  return std::unique_ptr<Endpoint>(new Endpoint(std::move(impl)));
}

Status Endpoint::Serve() {
  bool ok = false;
  try {
    ok = impl_->Server.listen_after_bind();
  } catch (const std::exception& e) {
    return Fail(fmt::format("serve tcp :{}: {}", impl_->Port, e.what()));
  }
  if (!ok) return Fail(fmt::format("accept tcp :{}: listening socket failed", impl_->Port));
  return {};
}

Status ListenAndServe(const Registry& registry, int port) {
  auto endpoint = Endpoint::Listen(registry, port);
  if (!endpoint) return Fail(endpoint.error());
  return (*endpoint)->Serve();
}

}  // namespace support::metrics
