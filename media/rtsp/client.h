// An RTSP 1.0 client for playing live streams (RFC 2326).
//
// Use: Start, Describe, Setup (or SetupAll), OnPacketRTP / OnPacketRTPAny, Play, then Wait until
// the stream ends (or have OnEnd tell it) and Close. The Description returned by Describe must
// outlive the client: handlers and timing refer to its Media by address.
//
// Tasks: one reads the RTSP connection (responses and TCP-interleaved packets), one reads the
// UDP sockets while UDP is in use, one keeps the session alive while playing. Packets of one
// media are delivered one at a time from one of these tasks; handlers must not call Close.
// With ClientSettings::Loop the first two are watches on that shared event loop instead, from the
// first request on (a TLS connection keeps its own task), and the third is its timers, whose work
// runs on the given workers, so that many clients cost no thread each.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "media/rtsp/auth.h"
#include "media/rtsp/conn.h"
#include "media/rtsp/description.h"
#include "media/rtsp/message.h"
#include "media/rtsp/reorder.h"
#include "media/rtsp/rtcp.h"
#include "media/rtsp/rtp_packet.h"
#include "media/rtsp/timing.h"
#include "media/rtsp/url.h"
#include "support/clock.h"
#include "support/error.h"
#include "support/event/loop.h"

namespace rtsp {

enum class Transport { UDP, TCP };

struct ClientSettings {
  std::string UserAgent = "orv-rtsp";
  Duration ReadTimeout = std::chrono::seconds(10);
  Duration WriteTimeout = std::chrono::seconds(10);
  // Unset: UDP first (TCP for rtsps), TCP when the server refuses UDP (461) or when no UDP
  // packet arrives within UDPSilenceTimeout of PLAY.
  std::optional<rtsp::Transport> Transport;
  Duration UDPSilenceTimeout = std::chrono::seconds(3);
  // Keep-alive period when the server announces no session time-out.
  Duration KeepAlivePeriod = std::chrono::seconds(30);
  Duration ReceiverReportPeriod = std::chrono::seconds(5);
  // Schedules keep-alives and receiver reports; nullptr is the system clock. Time-outs of
  // sockets always run on the real monotonic clock.
  support::Clock* Clock = nullptr;
  // Certificate checks for rtsps; off only for cameras with self-signed certificates.
  bool TLSVerify = true;
  // PEM file of certificates trusted besides the system's (a camera's own CA), or empty.
  std::string TLSCAFile;
  Limits MessageLimits;
  rtsp::SDPLimits SDPLimits;
  size_t ReorderBufferSize = 64;
  int MaxRedirects = 5;
  // Reads the connection (unless TLS) and the UDP sockets on this loop; handlers then run on the
  // loop's thread and must not block. nullptr: on tasks of the client's own.
  support::event::Loop* Loop = nullptr;
  // With Loop: where the periodic duties (keep-alives, receiver reports, silence checks) run,
  // started by the loop's timers; nullptr is a pool of kDutyWorkers threads all clients share.
  support::event::Workers* Workers = nullptr;
};

// Threads of the duties' shared pool: a keep-alive waits for its answer at most ReadTimeout.
inline constexpr int kDutyWorkers = 4;

using PacketHandler = std::function<void(const Media&, const Format&, const RTPPacket&)>;
// Gets the method and the request as written, Authorization value and passwords masked.
using RequestObserver = std::function<void(std::string_view method, std::string_view text)>;

struct DescribeResult {
  Description Desc;
  Response Raw;  // the DESCRIBE response, Body holding the SDP text
};

// The keep-alive period: 0.8 of the announced session time-out, or fallback without one.
Duration KeepAlivePeriod(std::optional<unsigned> sessionTimeoutSeconds, Duration fallback);
// GET_PARAMETER when the server's Public header lists it, OPTIONS otherwise.
std::string_view KeepAliveMethod(const std::vector<std::string>& publicMethods);

// The status of an RTSP response that refused a request, carried on the error as its detail.
struct ResponseStatus {
  int Code = 0;
};
// An error for a response status: "bad status code: 404 (Not Found)", with the code as detail.
support::Error BadStatusError(int code, std::string_view reason);
// The status code of an error made by BadStatusError anywhere in its chain, or 0.
int StatusCodeOf(const support::Error& e);

// Reception of the set-up media since PLAY, summed over them (RFC 3550 appendix A.3): packets
// expected from the sequence numbers seen, and of those, not received. Both only grow while
// one transport is in use; a move to TCP starts both again from zero.
struct ReceptionStats {
  uint64_t Expected = 0;
  uint64_t Lost = 0;
};

class Client {
 public:
  explicit Client(ClientSettings settings = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Checks the settings against the scheme and host ("name:port", "[v6]:port"); connects lazily.
  [[nodiscard]] support::Status Start(std::string_view scheme, std::string_view host);
  // OPTIONS on a new connection, then DESCRIBE; follows redirects. Credentials of u answer a
  // 401 challenge.
  [[nodiscard]] support::Result<DescribeResult> Describe(const URL& u);
  [[nodiscard]] support::Status Setup(const URL& base, const Media& media);
  // In order, stopping at the first failure.
  [[nodiscard]] support::Status SetupAll(const URL& base, const std::vector<Media>& medias);
  // Handlers are attached before Play.
  [[nodiscard]] support::Status OnPacketRTP(const Media& media, const Format& format,
                                            PacketHandler handler);
  [[nodiscard]] support::Status OnPacketRTPAny(PacketHandler handler);
  [[nodiscard]] support::Status Play();
  // May be called at any time from any task.
  void OnRequest(RequestObserver observer);
  // Moves a playing UDP session to TCP interleaved: TEARDOWN, then SETUP of every media and
  // PLAY on a new connection; nothing is delivered in between, and packet times start again.
  // Nothing to do over TCP or when closed. A failure ends the client. Not from a handler.
  [[nodiscard]] support::Status SwitchToTCP();
  // Blocks until the client ends and returns why.
  support::Error Wait();
  // Calls done once with what Wait returns, without a task waiting for it: at once on the
  // caller's task when the client has ended already, else soon after the end on the client's
  // loop (the loop it receives on) or on its duties' workers, never under the client's locks.
  // done must not block or call Close (post that elsewhere). A later call replaces a pending
  // done.
  void OnEnd(std::function<void(const support::Error&)> done);
  // TEARDOWN when a session exists, then ends every task. Safe to call twice.
  void Close();

  // Presentation time of a packet of a set-up media in ticks of its clock (see timing.h), or
  // nullopt while it cannot be timed. Safe from any receiving task.
  std::optional<int64_t> PacketPTS(const Media& media, const RTPPacket& packet);

  // The transport in use after the last SETUP or switch.
  Transport CurrentTransport() const;
  // Safe from any task at any time.
  ReceptionStats Reception() const;
  // Interleaved frames that came on the control connection while the media were on UDP, and
  // were dropped. Safe from any task.
  uint64_t DroppedInterleaved() const;

 private:
  struct SetupMedia;
  struct Connection;

  // The caller holds requestMu_.
  support::Result<Response> request(Request req, Duration timeout);
  support::Result<Response> request(Request req) { return request(std::move(req), s_.ReadTimeout); }
  support::Status ensureConnected(const URL& u);
  void dropConnection();
  void readLoop(Connection* c);
  // On the loop: what the connection has to read.
  void onReadable(Connection* c);
  // Takes the whole frames at the front of buf; false when the connection has failed.
  // arrived: when the bytes were read, the arrival time of every packet they hold.
  bool consume(Connection* c, std::string& buf, std::chrono::steady_clock::time_point arrived);
  void failConnection(Connection* c, support::Error e);
  void udpLoop(std::stop_token stop);
  struct UDPScratch;
  // Reads what one UDP socket holds (a bounded number of batches); false after a failure.
  bool drainUDP(SetupMedia& m, bool isRTP, UDPScratch& scratch);
  // Delivers held packets whose wait is over.
  void expire(UDPScratch& scratch);
  // On the loop: looks at held packets again soon.
  void armExpiry();
  // The periodic duties: on a task of their own (runLoop), or with a loop as its timers, each
  // look run on the workers.
  struct DutyState {
    support::Clock::TimePoint Now, Last, NextKeepAlive, NextReport;
    std::string Cname;
  };
  DutyState startDuties() const;
  Duration dutySlice() const;
  // How long until the next look.
  Duration dutyWait(const DutyState& d) const;
  // One look; false when the client has ended.
  bool dutyLook(DutyState& d);
  // Its three duties: UDP silence (a move to TCP, or the end), the keep-alive, receiver reports.
  enum class Duty { kNext, kRestart, kStop };  // go on; wait for the next look; end the client
  Duty checkSilence(DutyState& d);
  // Without waiting or locking the client: whether a look at d.Now has anything to do (a
  // silence past its limit, a keep-alive or a report due, the clock gone back).
  bool dutyDue(const DutyState& d) const;
  Duration sinceRead() const;
  Duration sincePacket() const;
  Duty sendKeepAlive(DutyState& d);
  void sendReceiverReports(const DutyState& d);
  bool ended();
  void runLoop(std::stop_token stop);
  // The caller holds dutyMu_.
  void armDuty(Duration wait);
  void runDuty();
  void stopDuties();
  void onInterleaved(uint8_t channel, std::string_view payload,
                     std::chrono::steady_clock::time_point arrived);
  // f: p's format when the caller looked it up already.
  void onRTP(SetupMedia& m, const RTPPacket& p, const Format* f = nullptr);
  // From a PLAY answer: where each media's play starts.
  void startAtRTPInfo(const Response& resp);
  // Reception statistics, taken on arrival (before reordering).
  // p's format, or null when the media has none of its payload type.
  const Format* countRTP(SetupMedia& m, const RTPPacket& p,
                         std::chrono::steady_clock::time_point arrived);
  void onRTCP(SetupMedia& m, std::span<const uint8_t> data);
  void onServerRequest(Connection* c, const Request& r);
  // Whether a BYE listing sources names the source of a set-up media.
  bool byeEndsSession(const std::vector<uint32_t>& sources);
  support::Status setupOne(const URL& control, SetupMedia& m);
  support::Status play();
  support::Status switchToTCP();
  void stopUDP();
  void finish(support::Error e);
  support::event::Workers& dutyWorkers();
  void notifyObserver(const Request& r);

  ClientSettings s_;
  std::string scheme_;
  std::string host_;
  uint16_t port_ = 0;
  bool started_ = false;

  // The caller's task and the keep-alive task take turns sending requests.
  std::mutex requestMu_;  // serialises request(); guards the fields up to the next blank line
  std::unique_ptr<Connection> conn_;
  uint32_t cseq_ = 0;
  std::string session_;
  std::optional<unsigned> sessionTimeout_;
  std::vector<std::string> public_;
  URL credentials_;
  std::optional<Authenticator> auth_;
  std::optional<URL> playURL_;
  std::string sessionControl_;  // session-level a=control of the last description
  bool optionsDone_ = false;    // OPTIONS sent on the current connection
  std::atomic<bool> gotUDP_{false};

  mutable std::mutex setupMu_;                      // guards setup_ against Reception
  std::vector<std::unique_ptr<SetupMedia>> setup_;  // fixed while delivering_
  std::optional<rtsp::Transport> transport_;        // decided by the first SETUP
  std::atomic<bool> overTCP_{false};                // transport_ == TCP, for the other tasks
  std::atomic<uint64_t> droppedInterleaved_{0};
  std::vector<PacketHandler> anyHandlers_;
  std::atomic<bool> delivering_{false};
  std::atomic<bool> playing_{false};
  SessionTiming timing_;
  uint32_t localSSRC_ = 0;
  support::Clock::TimePoint playedAt_;  // on s_.Clock; the keep-alive schedule starts here

  std::mutex observerMu_;  // guards observer_
  std::shared_ptr<RequestObserver> observer_;

  std::mutex endMu_;  // guards ended_, endError_ and onEnd_
  std::condition_variable endCv_;
  bool ended_ = false;
  std::optional<support::Error> endError_;
  std::function<void(const support::Error&)> onEnd_;
  std::atomic<support::event::Loop*> endLoop_{nullptr};  // s_.Loop once playing
  std::atomic<bool> closed_{false};

  Waker udpWaker_;
  std::vector<support::event::Loop::Id> udpWatches_;  // with s_.Loop, while UDP is read
  std::atomic<support::event::Loop::Id> expiryTimer_{0};
  std::atomic<bool> udpStopping_{false};
  std::atomic<std::chrono::steady_clock::rep> lastPacket_{0};
  std::atomic<std::chrono::steady_clock::rep> lastRead_{0};  // on a connection read by s_.Loop
  std::jthread udpTask_;
  std::jthread runTask_;
  std::mutex runMu_;  // with runCv_, wakes the keep-alive task early
  std::condition_variable_any runCv_;
  std::mutex dutyMu_;  // guards the fields below up to duty_, which the running look owns
  std::condition_variable dutyCv_;
  bool dutyStarted_ = false;
  bool dutyStopped_ = true;
  bool dutyRunning_ = false;  // a look is posted or running
  support::event::Loop::Id dutyTimer_ = 0;
  DutyState duty_;
};

}  // namespace rtsp
