/*
 * PTS does the work: it widens the 32-bit timestamp through unwrap, then subtracts the session
 * origin for the reference media or adds a per-media Offset for the others. OnSenderReport only
 * stores the latest report, which takes effect when a later PTS call for a media other than the
 * reference finds one on both sides. The public methods take mu_; unwrap changes the shared state
 * without locking, so its caller must hold the mutex.
 */
#include "media/rtsp/timing.h"

#include <algorithm>
#include <cmath>

namespace rtsp {

void SessionTiming::Reset(size_t mediaCount) {
  std::lock_guard lock(mu_);
  media_.assign(mediaCount, PerMedia{});
  reference_.reset();
}

int64_t SessionTiming::unwrap(PerMedia& m, uint32_t rtpTime, uint32_t ssrc, uint32_t clockRate) {
  if (!m.Started) {
    m.Started = true;
    m.SSRC = ssrc;
    m.LastRTP = rtpTime;
    m.LastExtended = rtpTime;
    return m.LastExtended;
  }
  if (ssrc == m.SSRC) {
    if (rtpTime == m.LastRTP) return m.LastExtended;
    // A late packet of the previous timestamp returns before any state changes; after a jump it
    // would otherwise look like a second restart.
    if (m.HavePrevious && rtpTime == m.PreviousRTP) return m.PreviousExtended;
  }
  // The difference wraps modulo 2^32 and the cast picks the shorter direction: 0xfffffff0 to 0x10
  // gives +32.
  const int64_t step = static_cast<int32_t>(rtpTime - m.LastRTP);
  int64_t next = m.LastExtended + step;
  if (ssrc != m.SSRC || step < -kMaxStepBackSeconds * clockRate ||
      step > kMaxStepForwardSeconds * clockRate) {
    // A restarted stream: one frame on from where it was; its old sender report no longer
    // relates its timestamps to the wall clock.
    const int64_t fallback = std::max<int64_t>(clockRate / 25, 1);
    // With no spacing seen yet, 90000 Hz falls back to 3600 ticks, or 40 ms.
    next = m.LastExtended + (m.Interval > 0 ? m.Interval : fallback);
    m.SSRC = ssrc;
    m.HasSR = false;
  } else if (step > 0) {
    m.Interval = step;
  }
  m.HavePrevious = true;
  m.PreviousRTP = m.LastRTP;
  m.PreviousExtended = m.LastExtended;
  m.LastRTP = rtpTime;
  m.LastExtended = next;
  return m.LastExtended;
}

void SessionTiming::OnSenderReport(size_t media, uint64_t ntpTime, uint32_t rtpTime) {
  std::lock_guard lock(mu_);
  if (media >= media_.size()) return;
  PerMedia& m = media_[media];
  m.HasSR = true;
  m.SRNTP = ntpTime;
  m.SRRTP = rtpTime;
}

std::optional<int64_t> SessionTiming::PTS(size_t media, uint32_t clockRate, uint32_t rtpTime,
                                          uint32_t ssrc, Arrival arrival) {
  std::lock_guard lock(mu_);
  if (media >= media_.size() || clockRate == 0) return std::nullopt;
  PerMedia& m = media_[media];
  m.ClockRate = clockRate;
  if (!reference_) {
    reference_ = media;
    int64_t ext = unwrap(m, rtpTime, ssrc, clockRate);
    originRTP_ = rtpTime;
    originExtended_ = ext;
    referenceArrival_ = arrival;
    return 0;
  }
  if (*reference_ == media) {
    referenceArrival_ = arrival;
    return unwrap(m, rtpTime, ssrc, clockRate) - originExtended_;
  }

  // This must run before HasSR is read, since a restart clears it.
  const int64_t ext = unwrap(m, rtpTime, ssrc, clockRate);
  const PerMedia& ref = media_[*reference_];
  std::optional<int64_t> reported;
  if (m.HasSR && ref.HasSR) {
    // Wall-clock seconds, relative to the reference sender report, of the origin and the
    // packet. The reference report's RTP time is placed on the reference's unwrapped time line.
    int64_t refSRExtended = ref.LastExtended + static_cast<int32_t>(ref.SRRTP - ref.LastRTP);
    // The divisor is nonzero because a media becomes the reference only after its clock rate has
    // been checked and stored.
    long double originWall =
        static_cast<long double>(originExtended_ - refSRExtended) / ref.ClockRate;
    // Subtracting before the signed cast lets either report be the later one; a difference of 2^31
    // is 0.5 s.
    long double srDelta =
        static_cast<long double>(static_cast<int64_t>(m.SRNTP - ref.SRNTP)) / 4294967296.0L;
    long double packetWall =
        srDelta + static_cast<long double>(static_cast<int32_t>(rtpTime - m.SRRTP)) / clockRate;
    reported = static_cast<int64_t>(std::llround((packetWall - originWall) * clockRate));
  }
  if (!m.Placed) {
    m.Placed = true;
    if (reported) {
      m.Offset = *reported - ext;
    } else {
      // The reference's time at this arrival, in this media's ticks.
      long double refSeconds =
          static_cast<long double>(ref.LastExtended - originExtended_) / ref.ClockRate +
          std::chrono::duration<long double>(arrival - referenceArrival_).count();
      // A reference still at its origin and an arrival 200 ms later give 1600 ticks at 8000 Hz;
      // for ext 7000, Offset becomes -5400.
      m.Offset = static_cast<int64_t>(std::llround(refSeconds * clockRate)) - ext;
    }
  } else if (reported) {
    const int64_t step = std::max<int64_t>(clockRate / 1000, 1);
    // At 8000 Hz the limit is 8 ticks, so an error of 2400 ticks takes 300 packets to remove.
    m.Offset += std::clamp<int64_t>(*reported - ext - m.Offset, -step, step);
  }
  return ext + m.Offset;
}

}  // namespace rtsp
