/*
 * Measures a transport stream in one walk over its 188-byte packets. Video PES headers yield the
 * picture count and the current second, each synced packet is added to that second, and the
 * busiest second becomes the peak. The duration comes from the mpegts library afterwards.
 */
#include "camcore/core/gen/stream_facts.h"

#include <algorithm>
#include <map>
#include <optional>
#include <span>

#include "media/mpegts/duration.h"

namespace camcore::gen {
namespace {

constexpr size_t kPacket = 188;
constexpr int64_t kWrap = int64_t{1} << 33;
constexpr int64_t kTicksPerSecond = 90000;

int64_t timestamp(const uint8_t* t) {
  // The 33 bits are spread over five bytes as 3 + 15 + 15, with a marker bit after each group that
  // the masks and shifts drop.
  return (int64_t{t[0] & 0x0E} << 29) | (int64_t{t[1]} << 22) | (int64_t{t[2] & 0xFE} << 14) |
         (int64_t{t[3]} << 7) | (t[4] >> 1);
}

}  // namespace

StreamFacts ScanTransportStream(std::string_view ts) {
  StreamFacts out;
  out.Bytes = ts.size();
  auto data = std::span(reinterpret_cast<const uint8_t*>(ts.data()), ts.size());
  std::map<int64_t, uint64_t> perSecond;
  std::optional<int64_t> first;
  int64_t second = 0;
  for (size_t at = 0; at + kPacket <= data.size(); at += kPacket) {
    const uint8_t* p = data.data() + at;
    if (p[0] != 0x47) continue;
    uint8_t afc = (p[3] >> 4) & 0x3;
    size_t pos = 4;
    if (afc == 3) pos += 1 + p[4];
    bool start = (p[1] & 0x40) != 0 && (afc & 1) != 0 && pos + 14 <= kPacket;
    const uint8_t* pes = p + pos;
    if (start && pes[0] == 0 && pes[1] == 0 && pes[2] == 1 && (pes[3] & 0xF0) == 0xE0 &&
        (pes[7] & 0x80)) {
      // The decoding time orders the packets as they are sent; without a DTS it equals the PTS.
      int64_t t = timestamp(pes + ((pes[7] & 0x40) ? 14 : 9));
      if (!first) first = t;
      // Keeps the distance right when the clock wraps: first = 2^33 - 1800 and t = 1800 give 3600
      // ticks, not a large negative number.
      int64_t rel = ((t - *first) % kWrap + kWrap) % kWrap;
      if (rel >= kWrap / 2) rel = 0;  // a picture decoded before the first: its second
      second = rel / kTicksPerSecond;
      ++out.Frames;
    }
    perSecond[second] += kPacket;
  }
  for (const auto& [s, n] : perSecond) out.PeakSecondBytes = std::max(out.PeakSecondBytes, n);
  if (out.Frames > 0) {
    if (auto d = mpegts::StreamDuration(data, data, 0)) out.Duration = *d;
  }
  return out;
}

}  // namespace camcore::gen
