// Sockets of the client: the RTSP connection (TCP, or TLS through OpenSSL for rtsps) and the
// UDP port pairs of RTP and RTCP. Every descriptor is owned by one of these objects.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "support/error.h"
#include "support/unique_fd.h"

namespace rtsp {

using Duration = std::chrono::nanoseconds;

// Identity of a read that found no data within its time-out.
const support::Error& ErrReadTimeout();

struct Address {
  sockaddr_storage Storage{};
  socklen_t Length = 0;
  int Family() const { return Storage.ss_family; }
  // Same IP address, ports not compared.
  bool SameHost(const Address& other) const;
  Address WithPort(uint16_t port) const;
  std::string String() const;
};

struct TLSSettings {
  bool Verify = true;  // certificate chain and host name
  std::string CAFile;  // PEM certificates trusted besides the system's
};

class Conn {
 public:
  ~Conn();
  // Connects to host:port within timeout; with tls set, also does the TLS handshake.
  [[nodiscard]] static support::Result<std::unique_ptr<Conn>> Dial(const std::string& host,
                                                                   uint16_t port, Duration timeout,
                                                                   const TLSSettings* tls);

  // Reads what is available, waiting at most timeout. 0 bytes: the peer closed the connection.
  [[nodiscard]] support::Result<size_t> Read(char* buf, size_t size, Duration timeout);
  [[nodiscard]] support::Status Write(std::string_view data, Duration timeout);
  // Wakes a blocked Read and fails every later call; safe from any thread.
  void Shutdown();
  // The socket, for an event loop to read without waiting; -1 over TLS, read only through Read.
  int PlainFd() const { return ssl_ != nullptr ? -1 : fd_.get(); }
  const Address& Remote() const { return remote_; }

 private:
  Conn() = default;
  support::Status handshake(const std::string& host, Duration timeout, const TLSSettings& tls);

  support::UniqueFd fd_;
  Address remote_;
  void* sslCtx_ = nullptr;  // SSL_CTX*, only for TLS
  void* ssl_ = nullptr;     // SSL*
  std::mutex sslMu_;        // OpenSSL objects are not safe for concurrent read and write
};

class UDPSocket {
 public:
  UDPSocket() = default;
  // Binds to the wildcard address of family on port (0: any).
  [[nodiscard]] static support::Result<UDPSocket> Bind(int family, uint16_t port);
  int Get() const { return fd_.get(); }
  uint16_t Port() const { return port_; }
  // One datagram, without waiting: size 0 when none is queued.
  [[nodiscard]] support::Result<size_t> Receive(uint8_t* buf, size_t size, Address& from);
  // Up to sizes.size() datagrams into consecutive slots of slot bytes each, without waiting.
  // sizes[i] is the length of datagram i, or 0 for one that did not fit its slot (dropped).
  [[nodiscard]] support::Result<size_t> ReceiveBatch(uint8_t* slots, size_t slot,
                                                     std::span<size_t> sizes,
                                                     std::span<Address> from);
  void SendTo(std::span<const uint8_t> data, const Address& to);

 private:
  support::UniqueFd fd_;
  uint16_t port_ = 0;
};

// An RTP socket on an even port and the RTCP socket on the next one (RFC 3550 section 11).
[[nodiscard]] support::Result<std::pair<UDPSocket, UDPSocket>> BindUDPPair(int family);

// An eventfd that wakes poll() loops.
class Waker {
 public:
  Waker();
  int Get() const { return fd_.get(); }
  void Wake();

 private:
  support::UniqueFd fd_;
};

}  // namespace rtsp
