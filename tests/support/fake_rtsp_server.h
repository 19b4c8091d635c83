// A scripted RTSP server on loopback for faults that real servers do not show on demand:
// each request goes to the test's script, which answers with any bytes (or none) and may
// close the connection. Waits take a time-out and fail with a readable error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "media/rtsp/message.h"
#include "support/error.h"

namespace tests {

struct FakeReply {
  std::string Bytes;   // written as they are; empty writes nothing
  bool Close = false;  // close the connection after writing
};

// A response echoing the request's CSeq; extra holds header lines ("Name: value").
FakeReply Respond(const rtsp::Request& req, int code, std::string_view reason,
                  std::vector<std::string> extra = {}, std::string_view body = {});

// The usual answers of a camera with one H.264 media: OPTIONS (with the given Public list),
// DESCRIBE, SETUP (echoing the client's transport, session time-out as given), PLAY,
// GET_PARAMETER and TEARDOWN. Tests put their faults in front of it.
FakeReply StandardCamera(
    const rtsp::Request& req,
    std::string_view publicMethods = "OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER",
    int sessionTimeout = 60);

// An SDP with one H.264 media (payload type 96, control "trackID=1").
std::string H264SDP();

class FakeRTSPServer {
 public:
  using Script = std::function<FakeReply(const rtsp::Request&)>;

  // Listens on 127.0.0.1, or on ::1 with ipv6.
  [[nodiscard]] static support::Result<std::unique_ptr<FakeRTSPServer>> Start(Script script,
                                                                              bool ipv6 = false);
  ~FakeRTSPServer();

  uint16_t Port() const { return port_; }
  std::string URL(std::string_view path = "/stream") const;

  // The first request of method not yet taken by an earlier wait, within timeout.
  [[nodiscard]] support::Result<rtsp::Request> WaitForRequest(std::string_view method,
                                                              std::chrono::milliseconds timeout);
  // Every request received so far.
  std::vector<rtsp::Request> Requests();
  // The number of connections accepted so far.
  int Connections();
  // Interleaved frames received from the client (its RTCP over TCP).
  int InterleavedReceived();
  // Waits until the client closed its last connection.
  [[nodiscard]] support::Status WaitForDisconnect(std::chrono::milliseconds timeout);

  // Writes raw bytes on the newest connection (interleaved frames, garbage).
  [[nodiscard]] support::Status Send(std::string_view bytes);
  // Sends one datagram from the server's address to the given port.
  [[nodiscard]] support::Status SendUDP(uint16_t port, std::span<const uint8_t> data);
  // Sends one datagram from ip ("127.0.0.1" or "::1") to the same address and port.
  [[nodiscard]] static support::Status SendUDPFrom(const std::string& ip, uint16_t port,
                                                   std::span<const uint8_t> data);
  void CloseConnections();

 private:
  FakeRTSPServer() = default;
  void loop(std::stop_token stop);

  int listen_ = -1;
  int udp_ = -1;
  int wake_ = -1;
  uint16_t port_ = 0;
  bool ipv6_ = false;
  Script script_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::vector<rtsp::Request> requests_;
  std::vector<size_t> taken_;
  std::vector<int> conns_;
  int accepted_ = 0;
  int interleaved_ = 0;
  bool closeAll_ = false;
  std::jthread task_;
};

// An RTP packet (RFC 3550 section 5.1) with the given fields and payload.
std::vector<uint8_t> MakeRTP(uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc, bool marker,
                             std::span<const uint8_t> payload);
// An RTCP sender report (RFC 3550 section 6.4.1) without report blocks.
std::vector<uint8_t> MakeSenderReport(uint32_t ssrc, uint64_t ntp, uint32_t rtp);
// "$", channel, length, data (RFC 2326 section 10.12).
std::string Interleaved(uint8_t channel, std::span<const uint8_t> data);

}  // namespace tests
