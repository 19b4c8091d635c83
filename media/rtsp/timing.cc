#include "media/rtsp/timing.h"

#include <cmath>

namespace rtsp {

void SessionTiming::Reset(size_t mediaCount) {
  std::lock_guard lock(mu_);
  media_.assign(mediaCount, PerMedia{});
  reference_.reset();
}

int64_t SessionTiming::unwrap(PerMedia& m, uint32_t rtpTime) {
  if (!m.Started) {
    m.Started = true;
    m.LastRTP = rtpTime;
    m.LastExtended = rtpTime;
    return m.LastExtended;
  }
  m.LastExtended += static_cast<int32_t>(rtpTime - m.LastRTP);
  m.LastRTP = rtpTime;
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

std::optional<int64_t> SessionTiming::PTS(size_t media, uint32_t clockRate, uint32_t rtpTime) {
  std::lock_guard lock(mu_);
  if (media >= media_.size() || clockRate == 0) return std::nullopt;
  PerMedia& m = media_[media];
  m.ClockRate = clockRate;
  if (!reference_) {
    reference_ = media;
    int64_t ext = unwrap(m, rtpTime);
    originRTP_ = rtpTime;
    originExtended_ = ext;
    return 0;
  }
  if (*reference_ == media) return unwrap(m, rtpTime) - originExtended_;

  const PerMedia& ref = media_[*reference_];
  if (!m.HasSR || !ref.HasSR) return std::nullopt;
  int64_t ext = unwrap(m, rtpTime);
  (void)ext;
  // Wall-clock seconds, relative to the reference sender report, of the origin and the packet.
  // The reference report's RTP time is placed on the reference's unwrapped time line.
  int64_t refSRExtended = ref.LastExtended + static_cast<int32_t>(ref.SRRTP - ref.LastRTP);
  long double originWall =
      static_cast<long double>(originExtended_ - refSRExtended) / ref.ClockRate;
  long double srDelta =
      static_cast<long double>(static_cast<int64_t>(m.SRNTP - ref.SRNTP)) / 4294967296.0L;
  long double packetWall =
      srDelta + static_cast<long double>(static_cast<int32_t>(rtpTime - m.SRRTP)) / clockRate;
  return static_cast<int64_t>(std::llround((packetWall - originWall) * clockRate));
}

}  // namespace rtsp
