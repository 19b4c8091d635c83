/*
 * Reads incoming RTCP and keeps the reception statistics that an outgoing receiver report needs.
 * ParseRTCP collects sender reports and BYEs from a compound packet. OnRTP counts media packets
 * and tracks jitter, OnSenderReport remembers the last report's time, and BuildReport turns both
 * into bytes. BuildReport also moves the start of the loss interval, so it should run once per
 * report sent. Expected and Lost keep running totals across a change of source.
 */
#include "media/rtsp/rtcp.h"

#include <algorithm>

#include "media/rtp/reader.h"

namespace rtsp {
namespace {

constexpr uint8_t kTypeSR = 200;
constexpr uint8_t kTypeRR = 201;
constexpr uint8_t kTypeSDES = 202;
constexpr uint8_t kTypeBye = 203;
constexpr uint8_t kSDESCName = 1;
constexpr size_t kHeaderSize = 4;
constexpr size_t kSenderInfoSize = 24;  // SSRC + NTP + RTP + counts

}  // namespace

// Stops at the first packet with a wrong version or a length beyond the data, and returns what it
// has gathered until then.
RTCPInfo ParseRTCP(std::span<const uint8_t> data) {
  RTCPInfo info;
  rtp::ByteReader packets(data);
  // A compound packet: header (V=2, count, type, length in 32-bit words less one), then body.
  while (packets.Remaining() >= kHeaderSize) {
    // A second reader over the same bytes: the header is looked at without moving packets, which
    // then takes header and body in one step.
    rtp::ByteReader header(packets.Rest());
    const uint8_t first = *header.U8();
    const uint8_t type = *header.U8();
    // A length field of 7 gives 7 * 4 + 4 = 32 bytes. Even 0 gives 4, so each round moves on and
    // the loop ends.
    const size_t length = size_t{*header.U16()} * 4 + kHeaderSize;
    if ((first >> 6) != 2) break;
    auto packet = packets.Bytes(length);
    if (!packet) break;
    rtp::ByteReader body(packet->subspan(kHeaderSize));
    // The size check covers the six 32-bit reads below. Report blocks after them are not read.
    if (type == kTypeSR && body.Remaining() >= kSenderInfoSize) {
      SenderReport sr;
      sr.SSRC = *body.U32();
      // Held in 64 bits, since shifting a 32-bit value by 32 is undefined.
      const uint64_t ntpHigh = *body.U32();
      sr.NTPTime = (ntpHigh << 32) | *body.U32();
      sr.RTPTime = *body.U32();
      sr.PacketCount = *body.U32();
      sr.OctetCount = *body.U32();
      info.SenderReports.push_back(sr);
    } else if (type == kTypeBye) {
      info.Bye = true;
      // The low five bits, at most 31. The count may claim more sources than the body holds, so
      // the loop ends at the first failed read.
      const size_t count = first & 0x1f;
      for (size_t i = 0; i < count; ++i) {
        auto source = body.U32();
        if (!source) break;
        info.ByeSources.push_back(*source);
      }
    }
  }
  return info;
}

void ReceiverStats::OnRTP(uint16_t seq, uint32_t rtpTime, uint32_t ssrc, uint32_t clockRate,
                          Clock::time_point now) {
  if (!haveSource_ || ssrc != ssrc_) {
    // Both totals are taken before the reset, because they are computed from the fields it clears.
    // They then become the base on which the new source's counts are added.
    uint64_t expected = Expected();
    uint64_t lost = Lost();
    *this = ReceiverStats{};
    expectedBefore_ = expected;
    lostBefore_ = lost;
    haveSource_ = true;
    ssrc_ = ssrc;
    maxSeq_ = seq;
    baseSeq_ = seq;
  } else {
    // Distance modulo 2^16; below half the range it counts as forward. From 65534 to 2 it is 4,
    // and as 2 < 65534 a cycle of 65536 is added. A late packet, 65533 after 65534, gives 65535
    // and leaves the maximum alone.
    uint16_t delta = static_cast<uint16_t>(seq - maxSeq_);
    if (delta < 0x8000) {
      if (seq < maxSeq_) cycles_ += 1 << 16;
      maxSeq_ = seq;
    }
  }
  // Late packets and duplicates count too, so received_ can exceed the number expected.
  ++received_;
  if (clockRate > 0) {
    // Interarrival jitter, RFC 3550 appendix A.8: arrival and transit in RTP clock units,
    // modulo 2^32 as the timestamps are. Unsigned products wrap, which keeps the low 32 bits
    // right for any clock rate; the difference of two transits is read as a signed 32-bit one.
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    // Seconds and fraction are scaled apart so that the product divided by 1000000 cannot wrap
    // first. At 90000 Hz, 1.5 s gives 90000 + 45000 = 135000.
    auto secs = static_cast<uint64_t>(us / 1000000);
    auto frac = static_cast<uint64_t>(us % 1000000);
    auto arrival = static_cast<uint32_t>(secs * clockRate + frac * clockRate / 1000000);
    uint32_t transit = arrival - rtpTime;
    if (lastTransit_) {
      uint32_t diff = transit - *lastTransit_;
      uint32_t d = diff < 0x80000000u ? diff : 0u - diff;
      jitter_ += (static_cast<double>(d) - jitter_) / 16.0;
    }
    lastTransit_ = transit;
  }
}

uint64_t ReceiverStats::Expected() const {
  if (!haveSource_) return expectedBefore_;
  // Both ends count, hence the 1. From 65530 to 5 after one wrap: 65536 + 5 - 65530 + 1 = 12.
  return expectedBefore_ + (uint64_t{cycles_} + maxSeq_ - baseSeq_ + 1);
}

uint64_t ReceiverStats::Lost() const {
  if (!haveSource_) return lostBefore_;
  uint64_t expected = uint64_t{cycles_} + maxSeq_ - baseSeq_ + 1;
  // Duplicates could push the difference below zero, so it stops at 0. A late packet lowers the
  // loss again.
  return lostBefore_ + (expected > received_ ? expected - received_ : 0);
}

void ReceiverStats::OnSenderReport(const SenderReport& sr, Clock::time_point now) {
  // The middle 32 bits of the NTP time, as the report's LSR field wants: 0x1122334455667788
  // becomes 0x33445566.
  lastSR_ = static_cast<uint32_t>(sr.NTPTime >> 16);
  lastSRArrival_ = now;
}

std::vector<uint8_t> ReceiverStats::BuildReport(uint32_t localSSRC, const std::string& cname,
                                                Clock::time_point now) {
  std::vector<uint8_t> out;
  // Without a source there is nothing to report, and the caller gets an empty vector.
  if (!haveSource_) return out;
  uint64_t extendedMax = cycles_ + maxSeq_;
  uint64_t expected = extendedMax - baseSeq_ + 1;
  int64_t lost = static_cast<int64_t>(expected) - static_cast<int64_t>(received_);
  uint64_t expectedInterval = expected - expectedPrior_;
  uint64_t receivedInterval = received_ - receivedPrior_;
  expectedPrior_ = expected;
  receivedPrior_ = received_;
  int64_t lostInterval =
      static_cast<int64_t>(expectedInterval) - static_cast<int64_t>(receivedInterval);
  uint8_t fraction = 0;
  // Loss in 1/256 units: 5 lost of 50 gives 1280 / 50 = 25. The maximum moves only when a packet
  // arrives, so the loss stays below the expected count and the result fits a byte.
  if (expectedInterval > 0 && lostInterval > 0) {
    fraction = static_cast<uint8_t>((lostInterval << 8) / static_cast<int64_t>(expectedInterval));
  }
  // Cumulative loss is a signed 24-bit field (RFC 3550 section 6.4.1), clamped.
  lost = std::clamp<int64_t>(lost, -0x800000, 0x7fffff);

  // RR with one report block (RFC 3550 section 6.4.2).
  out.push_back(0x80 | 1);
  out.push_back(kTypeRR);
  // Length in words less one: 8 words, made of header, sender SSRC and a 24-byte block.
  rtp::AppendU16(out, 7);
  rtp::AppendU32(out, localSSRC);
  rtp::AppendU32(out, ssrc_);
  out.push_back(fraction);
  // Two's complement in 24 bits: -1 becomes 0xffffff.
  uint32_t lost24 = static_cast<uint32_t>(lost) & 0xffffff;
  rtp::AppendU8(out, static_cast<uint8_t>(lost24 >> 16));
  rtp::AppendU16(out, static_cast<uint16_t>(lost24));
  rtp::AppendU32(out, static_cast<uint32_t>(extendedMax));
  rtp::AppendU32(out, static_cast<uint32_t>(jitter_));
  rtp::AppendU32(out, lastSR_);
  // Stays 0 when no sender report has been recorded. A delay of 1.5 s gives 98304.
  uint32_t dlsr = 0;
  if (lastSRArrival_) {
    auto d = std::chrono::duration_cast<std::chrono::microseconds>(now - *lastSRArrival_);
    dlsr = static_cast<uint32_t>(d.count() * 65536 / 1000000);  // units of 1/65536 s
  }
  rtp::AppendU32(out, dlsr);

  // SDES with a CNAME item, padded to a 32-bit boundary (RFC 3550 section 6.5).
  size_t start = out.size();
  out.push_back(0x80 | 1);
  out.push_back(kTypeSDES);
  // Placeholder, overwritten once the padded size is known.
  rtp::AppendU16(out, 0);
  rtp::AppendU32(out, localSSRC);
  // The item's length is a single byte, so a longer name is cut.
  size_t nameSize = std::min<size_t>(cname.size(), 255);
  out.push_back(kSDESCName);
  out.push_back(static_cast<uint8_t>(nameSize));
  out.insert(out.end(), cname.begin(), cname.begin() + static_cast<long>(nameSize));
  out.push_back(0);  // end of the item list
  while ((out.size() - start) % 4 != 0) out.push_back(0);
  // For the name "ab": 12 bytes, 13 with the end mark, padded to 16, so 16 / 4 - 1 = 3.
  uint16_t words = static_cast<uint16_t>((out.size() - start) / 4 - 1);
  out[start + 2] = static_cast<uint8_t>(words >> 8);
  out[start + 3] = static_cast<uint8_t>(words);
  return out;
}

}  // namespace rtsp
