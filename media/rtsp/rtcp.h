// RTCP as a receiver (RFC 3550 section 6): sender reports and BYE are read; receiver reports
// with an SDES CNAME are built from per-stream reception statistics.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace rtsp {

struct SenderReport {
  uint32_t SSRC = 0;
  uint64_t NTPTime = 0;  // 32.32 fixed point seconds since 1900 (RFC 3550 section 4)
  uint32_t RTPTime = 0;
  uint32_t PacketCount = 0;
  uint32_t OctetCount = 0;
};

struct RTCPInfo {
  std::vector<SenderReport> SenderReports;
  bool Bye = false;
  // The sources each BYE lists (RFC 3550 section 6.6): a BYE ends only those.
  std::vector<uint32_t> ByeSources;
};

// Walks a compound packet; a malformed sub-packet ends the walk (what came before is kept).
RTCPInfo ParseRTCP(std::span<const uint8_t> data);

// Reception statistics of one source (RFC 3550 appendix A.1, A.3 and A.8).
class ReceiverStats {
 public:
  using Clock = std::chrono::steady_clock;

  void OnRTP(uint16_t seq, uint32_t rtpTime, uint32_t ssrc, uint32_t clockRate,
             Clock::time_point now);
  void OnSenderReport(const SenderReport& sr, Clock::time_point now);
  // The source of the packets counted, once there is one.
  std::optional<uint32_t> Source() const {
    return haveSource_ ? std::optional<uint32_t>(ssrc_) : std::nullopt;
  }
  // Packets expected and lost since the first packet, over every source this stream has had
  // (RFC 3550 appendix A.3); lost is never negative (duplicates do not make up for losses).
  uint64_t Expected() const;
  uint64_t Lost() const;

  // A compound RR + SDES packet for one report block; empty before the first RTP packet.
  std::vector<uint8_t> BuildReport(uint32_t localSSRC, const std::string& cname,
                                   Clock::time_point now);

 private:
  bool haveSource_ = false;
  // Of the sources before the current one.
  uint64_t expectedBefore_ = 0;
  uint64_t lostBefore_ = 0;
  uint32_t ssrc_ = 0;
  uint16_t maxSeq_ = 0;
  uint32_t cycles_ = 0;
  uint32_t baseSeq_ = 0;
  uint64_t received_ = 0;
  uint64_t expectedPrior_ = 0;
  uint64_t receivedPrior_ = 0;
  double jitter_ = 0;  // never above 2^31: it averages differences of at most that
  std::optional<uint32_t> lastTransit_;
  uint32_t lastSR_ = 0;  // middle 32 bits of the last SR's NTP time
  std::optional<Clock::time_point> lastSRArrival_;
};

}  // namespace rtsp
