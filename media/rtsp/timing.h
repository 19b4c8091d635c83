// Presentation times of one RTSP session.
//
// The rule: the first packet that is timed, of whatever media, defines the time origin, and
// its media becomes the reference. RTP timestamps are unwrapped per media over the whole
// session (a 32-bit timestamp is taken as the nearest 64-bit value to the previous one), so
// times keep counting across wraps and may go negative for packets reordered before the
// origin. A packet of the reference media is timed as its unwrapped timestamp minus the
// origin, in ticks of its own clock. Packets of any other media run on an unrelated clock
// (RFC 3550 section 5.1): RTCP sender reports of that media and of the reference media relate
// both clocks to the sender's wall clock (RFC 3550 section 6.4.1). Until both have come (some
// cameras send none, or for video only), such a media is placed by arrival, as players do: its
// first packet at the reference's time of that moment, the rest by their own timestamps. Once
// the reports are there the media moves towards their placement by at most a millisecond a
// packet, so that its times never jump. The result is always a count of ticks of the packet's
// own media clock.
//
// A stream that changes under way (a new SSRC, or a timestamp that steps back by more than
// kMaxStepBackSeconds or forward by more than kMaxStepForwardSeconds: an encoder restart) does
// not carry its step into the times: its time line goes on from the previous time plus one
// frame interval, the last spacing seen between two timestamps. Smaller steps back are
// pictures sent out of presentation order (B-frames) and are timed as they are. The timestamp
// before the latest one keeps its time, so a unit completed only by the packet after it can
// still be timed.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace rtsp {

class SessionTiming {
 public:
  explicit SessionTiming(size_t mediaCount = 0) : media_(mediaCount) {}

  // Forgets everything, for a session that starts over (a new transport, a new PLAY).
  void Reset(size_t mediaCount);
  void OnSenderReport(size_t media, uint64_t ntpTime, uint32_t rtpTime);
  static constexpr int64_t kMaxStepBackSeconds = 1;
  static constexpr int64_t kMaxStepForwardSeconds = 10;

  using Arrival = std::chrono::steady_clock::time_point;
  // Ticks of clockRate since the origin, for a packet that arrived at arrival; nullopt for a
  // media that was not set up or a clock rate of 0.
  std::optional<int64_t> PTS(size_t media, uint32_t clockRate, uint32_t rtpTime, uint32_t ssrc = 0,
                             Arrival arrival = std::chrono::steady_clock::now());

 private:
  struct PerMedia {
    bool Started = false;
    uint32_t SSRC = 0;
    uint32_t LastRTP = 0;
    int64_t LastExtended = 0;
    bool HavePrevious = false;  // the timestamp before LastRTP
    uint32_t PreviousRTP = 0;
    int64_t PreviousExtended = 0;
    int64_t Interval = 0;  // last forward spacing of two timestamps; 0 before one is seen
    uint32_t ClockRate = 0;
    bool HasSR = false;
    uint64_t SRNTP = 0;
    uint32_t SRRTP = 0;
    // A media other than the reference: its time is its unwrapped timestamp plus Offset.
    bool Placed = false;
    int64_t Offset = 0;
  };

  int64_t unwrap(PerMedia& m, uint32_t rtpTime, uint32_t ssrc, uint32_t clockRate);

  std::mutex mu_;  // guards everything below; receiving tasks of several media call in
  std::vector<PerMedia> media_;
  std::optional<size_t> reference_;
  uint32_t originRTP_ = 0;
  int64_t originExtended_ = 0;
  Arrival referenceArrival_{};  // of the reference's latest packet
};

}  // namespace rtsp
