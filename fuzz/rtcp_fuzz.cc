// RTCP compound packets from the server, and the reception statistics fed from fuzzed RTP
// fields: sequence numbers, timestamps, clock rates and arrival times of any value.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "media/rtsp/rtcp.h"

namespace {

template <typename T>
T Take(const uint8_t*& p, size_t& n) {
  T v{};
  size_t k = n < sizeof(T) ? n : sizeof(T);
  std::memcpy(&v, p, k);
  p += k;
  n -= k;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtsp::RTCPInfo info = rtsp::ParseRTCP(std::span<const uint8_t>(data, size));

  rtsp::ReceiverStats stats;
  const uint8_t* p = data;
  size_t n = size;
  const uint32_t clockRate = Take<uint32_t>(p, n);
  rtsp::ReceiverStats::Clock::time_point now{};
  for (int i = 0; i < 64 && n > 0; ++i) {
    const auto seq = Take<uint16_t>(p, n);
    const auto ts = Take<uint32_t>(p, n);
    const auto step = Take<uint32_t>(p, n);
    now += std::chrono::microseconds(step);
    stats.OnRTP(seq, ts, 1, clockRate, now);
  }
  for (const auto& sr : info.SenderReports) stats.OnSenderReport(sr, now);
  (void)stats.BuildReport(2, "fuzz", now);
  return 0;
}
