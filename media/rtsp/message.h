// RTSP/1.0 messages (RFC 2326 sections 6, 7 and 10.12): requests, responses and the
// interleaved binary frames that share the TCP connection with them. The parser works on a
// byte buffer, never blocks and never allocates more than its limits allow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/error.h"

namespace rtsp {

// Header names compare case-insensitively (RFC 2326 section 4.2); order and repeats are kept.
class Headers {
 public:
  // The first value of name, or nullopt.
  std::optional<std::string_view> Get(std::string_view name) const;
  // Every value of name, in order.
  std::vector<std::string_view> GetAll(std::string_view name) const;
  // Replaces every value of name by one value (adds it at the end when absent).
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value) {
    entries_.emplace_back(std::move(name), std::move(value));
  }
  void Remove(std::string_view name);
  // Continues the last header's value (a folded header line).
  void AppendToLast(std::string_view text);
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }
  size_t Size() const { return entries_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

bool EqualFold(std::string_view a, std::string_view b);

struct Request {
  std::string Method;
  std::string URI;
  Headers Header;
  std::string Body;

  // Request line, headers, empty line and body; Content-Length is added for a body.
  std::string Render() const;
};

struct Response {
  int StatusCode = 0;
  std::string Reason;
  Headers Header;
  std::string Body;

  std::string Render() const;
};

// RFC 2326 section 10.12: '$', channel, 16-bit big-endian length, payload.
struct InterleavedFrame {
  uint8_t Channel = 0;
  std::string_view Payload;  // points into the parsed buffer
};

struct Limits {
  size_t MaxLineLength = 4096;
  size_t MaxHeaderCount = 64;
  size_t MaxBodyLength = 1 << 20;
};

using Frame = std::variant<Response, Request, InterleavedFrame>;

struct ParsedFrame {
  Frame Value;
  size_t Consumed = 0;  // bytes of the buffer that the frame took
};

// Parses the frame at the start of buf. nullopt: buf holds only the start of a frame (its size
// is then still within the limits). An error: buf cannot start a valid frame.
[[nodiscard]] support::Result<std::optional<ParsedFrame>> ParseFrame(std::string_view buf,
                                                                     const Limits& limits);

// How many line ends start buf: some servers put an extra CRLF after a message, which is no
// frame and is skipped before the next one.
size_t EmptyLinesAt(std::string_view buf);

// The longest prefix that ParseFrame may need before it can decide: the caller's read buffer
// never has to grow beyond this.
size_t MaxFrameSize(const Limits& limits);

// Session header (RFC 2326 section 12.37): "id[;timeout=seconds]".
struct SessionHeader {
  std::string ID;
  std::optional<unsigned> TimeoutSeconds;
};
[[nodiscard]] support::Result<SessionHeader> ParseSessionHeader(std::string_view value);

// Transport header (RFC 2326 section 12.39): the one transport a server answers with.
struct TransportHeader {
  std::string Protocol;  // "RTP/AVP", "RTP/AVP/UDP" or "RTP/AVP/TCP"
  bool TCP = false;
  bool Multicast = false;
  std::optional<std::pair<uint16_t, uint16_t>> ClientPorts;
  std::optional<std::pair<uint16_t, uint16_t>> ServerPorts;
  std::optional<std::pair<uint8_t, uint8_t>> Interleaved;
  std::optional<std::string> Source;
  std::optional<uint32_t> SSRC;
};
[[nodiscard]] support::Result<TransportHeader> ParseTransportHeader(std::string_view value);

// RTP-Info header (RFC 2326 section 12.33) of a PLAY answer: per stream, its address and the
// sequence number and RTP time of its first packet of the play. An address may hold ';' and ','
// itself, so parameters are taken only where "seq=" or "rtptime=" follow a ';', entries only
// where "url=" follows a ','. Values that are no number are left out.
struct RTPInfoEntry {
  std::string URL;
  std::optional<uint16_t> Seq;
  std::optional<uint32_t> RTPTime;
};
std::vector<RTPInfoEntry> ParseRTPInfo(std::string_view value);

// Method names of a Public header (RFC 2326 section 12.28), trimmed.
std::vector<std::string> ParsePublicHeader(std::string_view value);

std::string_view TrimSpace(std::string_view s);

}  // namespace rtsp
