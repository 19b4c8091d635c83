/*
 * Rebuilds complete JPEG files from RTP packets that carry only scan data and a compact header.
 * Decode sends packets through DecodeInOrder to decodePayload, which parses the headers and, at
 * fragment offset 0, chooses quantization tables and writes the JPEG headers in front of the data.
 * Later fragments are appended to frame_ if their offset fits, and the packet with the marker bit
 * closes the image and hands it out. headerSize_ lives as long as the frame being built, while
 * cached_ carries quantization tables over to later frames.
 */
#include "media/rtp/depacketizer_mjpeg.h"

#include <algorithm>
#include <array>
#include <string>

#include "media/rtp/reader.h"

namespace rtp {
namespace {

// Main JPEG header (RFC 2435 section 3.1).
constexpr size_t kMainHeaderSize = 8;
constexpr size_t kBlockSize = 8;  // width and height come in multiples of 8 pixels
// Types 0-63 carry no restart marker header, 64-127 do (section 3.1.7); within each, the low
// bits select the sampling (section 4.1): 0 is 4:2:2, 1 is 4:2:0.
constexpr uint8_t kRestartTypeFirst = 64;
constexpr uint8_t kRestartTypeLast = 127;
// Drops the restart bit, so type 65 is sampled like type 1.
constexpr uint8_t kTypeSamplingMask = 0x3f;
// Q values (section 3.1.4).
constexpr uint8_t kQFactorFirst = 1;
constexpr uint8_t kQFactorLast = 99;
constexpr uint8_t kQInBandFirst = 128;
// Tables sent under this Q hold for their own frame only, so they are never put in cached_ or
// looked up there.
constexpr uint8_t kQDynamic = 255;
// Quantization table header (section 3.1.8).
constexpr size_t kQuantHeaderSize = 4;
constexpr size_t kTableEntries = 64;
constexpr size_t kTables = 2;  // luma, chroma

// JPEG markers (ITU T.81 table B.1).
enum Marker : uint8_t {
  kSOI = 0xd8,
  kEOI = 0xd9,
  kSOF0 = 0xc0,
  kDHT = 0xc4,
  kDQT = 0xdb,
  kDRI = 0xdd,
  kSOS = 0xda,
};
constexpr uint8_t kMarkerPrefix = 0xff;

// ITU T.81 tables K.1 and K.2, in natural order.
constexpr std::array<uint8_t, kTableEntries> kLumaQuantizer = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<uint8_t, kTableEntries> kChromaQuantizer = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Natural index of each zigzag position (ITU T.81 figure A.6); DQT lists tables in zigzag order.
constexpr std::array<uint8_t, kTableEntries> kZigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Standard Huffman tables (ITU T.81 section K.3): code counts per length, then values.
constexpr std::array<uint8_t, 16> kLumaDcCounts = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr std::array<uint8_t, 12> kDcValues = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr std::array<uint8_t, 16> kChromaDcCounts = {0, 3, 1, 1, 1, 1, 1, 1,
                                                     1, 1, 1, 0, 0, 0, 0, 0};
constexpr std::array<uint8_t, 16> kLumaAcCounts = {0, 2, 1, 3, 3, 2, 4, 3,
                                                   5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr std::array<uint8_t, 162> kLumaAcValues = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr std::array<uint8_t, 16> kChromaAcCounts = {0, 2, 1, 2, 4, 4, 3, 4,
                                                     7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr std::array<uint8_t, 162> kChromaAcValues = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Frame and scan (ITU T.81 B.2.2, B.2.3): three components Y, Cb, Cr, with quantization table 0
// for Y and 1 for both chroma components; luma sampling 2x1 for type 0, 2x2 for type 1.
constexpr uint8_t kSamplePrecision = 8;
constexpr uint8_t kComponents = 3;
// 6 bytes are precision (1), height (2), width (2) and component count (1); each component adds
// id, sampling and table number, giving 15.
constexpr size_t kFrameHeaderSize = 6 + 3 * kComponents;
// A component count, two bytes for each component and the three closing bytes Ss, Se and Ah/Al,
// giving 10.
constexpr size_t kScanHeaderSize = 1 + 2 * kComponents + 3;
// The high four bits are the horizontal factor, the low four the vertical one.
constexpr uint8_t kLumaSampling422 = 0x21;
constexpr uint8_t kLumaSampling420 = 0x22;
constexpr uint8_t kChromaSampling = 0x11;
constexpr uint8_t kLumaTables = 0x00;    // DC and AC table 0
constexpr uint8_t kChromaTables = 0x11;  // DC and AC table 1
constexpr uint8_t kLastCoefficient = 63;
// Huffman table class (0 DC, 1 AC) and destination (0 luma, 1 chroma) of DHT (B.2.4.2).
enum HuffmanTable : uint8_t { kLumaDc = 0x00, kLumaAc = 0x10, kChromaDc = 0x01, kChromaAc = 0x11 };
constexpr size_t kRestartIntervalSize = 2;

// Tables and Data are views into the packet's payload, so they must not be kept after the packet
// is gone; cached_ takes a copy for that reason.
struct Headers {
  uint32_t Offset;
  uint8_t Type;
  uint8_t Q;
  uint16_t Width;
  uint16_t Height;
  // 0 means no restart markers, and then no DRI segment is written.
  uint16_t RestartInterval = 0;
  // True when a quantization table header was present, even one of length 0 that leaves Tables
  // empty.
  bool InBandTables = false;
  uint8_t Precision = 0;
  std::span<const uint8_t> Tables;
  std::span<const uint8_t> Data;
};

// Reads the headers in wire order: main, then restart, then quantization tables. Whether the last
// two are there depends on values from the first, so the order of these steps cannot change.
support::Result<Headers> parseHeaders(std::span<const uint8_t> payload) {
  static const support::Error truncated("JPEG payload header is truncated");
  ByteReader r(payload);
  // Covers the 1 + 3 + 1 + 1 + 1 + 1 bytes read below, which is why those reads are dereferenced
  // without a check.
  if (r.Remaining() < kMainHeaderSize) return support::Fail(truncated);
  Headers h{};
  r.Skip(1);  // type-specific: field flags; an interlaced field rebuilds as an image of its own
  h.Offset = *r.U24();
  h.Type = *r.U8();
  h.Q = *r.U8();
  // The largest value is 255 * 8 = 2040, so the cast loses nothing.
  h.Width = static_cast<uint16_t>(*r.U8() * kBlockSize);
  h.Height = static_cast<uint16_t>(*r.U8() * kBlockSize);
  // Both tests are needed: 66 fails the first, as its low bits are 2, while 128 has low bits 0 and
  // is caught only by the second.
  if ((h.Type & kTypeSamplingMask) > 1 || h.Type > kRestartTypeLast) {
    return support::Fail("JPEG type " + std::to_string(h.Type) + " is not supported");
  }
  if (h.Q == 0 || (h.Q > kQFactorLast && h.Q < kQInBandFirst)) {
    return support::Fail("JPEG Q value " + std::to_string(h.Q) + " is reserved");
  }
  if (h.Width == 0 || h.Height == 0) return support::Fail("JPEG frame size is zero");
  if (h.Type >= kRestartTypeFirst) {
    auto interval = r.U16();
    // The two skipped bytes hold the first and last flags and the restart count, which play no
    // part in rebuilding the frame.
    if (!interval || !r.Skip(2)) return support::Fail(truncated);
    h.RestartInterval = *interval;
  }
  // Only the first fragment of a frame has this header. On later fragments the same bytes are
  // already scan data.
  if (h.Q >= kQInBandFirst && h.Offset == 0) {
    if (r.Remaining() < kQuantHeaderSize) return support::Fail(truncated);
    r.Skip(1);
    h.Precision = *r.U8();
    // A length of 0 is valid and means the sender relies on tables it sent before under this Q.
    auto tables = r.Bytes(*r.U16());
    if (!tables) return support::Fail("JPEG quantization table length exceeds the packet");
    h.InBandTables = true;
    h.Tables = *tables;
  }
  h.Data = r.Rest();
  return h;
}

// Bit i of precision tells whether table i has 16-bit entries. Precision 2 makes table 0 64 bytes
// and table 1 128 bytes.
size_t tableSize(uint8_t precision, size_t i) {
  return ((precision >> i) & 1) ? 2 * kTableEntries : kTableEntries;
}

// The scaling of RFC 2435 appendix A (the same as the IJG quality setting), in zigzag order.
std::vector<uint8_t> tablesForQ(uint8_t q) {
  // The lower bound keeps the division below away from zero.
  int factor = std::clamp<int>(q, kQFactorFirst, kQFactorLast);
  // A percentage applied to the base tables: Q 25 gives 200, Q 50 gives 100 and Q 75 gives 50.
  int scale = factor < 50 ? 5000 / factor : 200 - factor * 2;
  std::vector<uint8_t> out(kTables * kTableEntries);
  for (size_t i = 0; i < kTableEntries; ++i) {
    // At Q 75 the first luma entry is (16 * 50 + 50) / 100 = 8. The clamp matters at both ends: at
    // Q 99 the same entry would round to 0, an invalid divisor, and at Q 10 an entry of 99 would
    // become 495, too big for a byte.
    out[i] =
        static_cast<uint8_t>(std::clamp((kLumaQuantizer[kZigzag[i]] * scale + 50) / 100, 1, 255));
    out[kTableEntries + i] =
        static_cast<uint8_t>(std::clamp((kChromaQuantizer[kZigzag[i]] * scale + 50) / 100, 1, 255));
  }
  return out;
}

// Writes only the marker and the length; the caller must append exactly bodySize bytes next. The
// length field counts its own two bytes but not the marker, so a DQT body of 65 is written as 67.
void appendSegment(std::vector<uint8_t>& out, uint8_t marker, size_t bodySize) {
  AppendU8(out, kMarkerPrefix);
  AppendU8(out, marker);
  AppendU16(out, static_cast<uint16_t>(bodySize + 2));
}

// The counts must add up to the number of values, since a decoder finds the end of the values from
// them. The luma DC counts add up to 12, matching kDcValues.
void appendHuffman(std::vector<uint8_t>& out, uint8_t classAndId, std::span<const uint8_t> counts,
                   std::span<const uint8_t> values) {
  appendSegment(out, kDHT, 1 + counts.size() + values.size());
  AppendU8(out, classAndId);
  AppendBytes(out, counts);
  AppendBytes(out, values);
}

// Everything in front of the scan data. tables holds the luma and chroma tables back to back;
// a single table serves both components.
std::vector<uint8_t> jpegHeaders(const Headers& h, uint8_t precision,
                                 std::span<const uint8_t> tables) {
  std::vector<uint8_t> out;
  AppendU8(out, kMarkerPrefix);
  AppendU8(out, kSOI);
  // decodePayload has checked the length, so anything shorter than two tables is exactly one, and
  // the subspan below stays in range.
  const bool shared = tables.size() < tableSize(precision, 0) + tableSize(precision, 1);
  size_t at = 0;
  for (size_t i = 0; i < kTables; ++i) {
    // A shared table is written twice, under ids 0 and 1, because the frame header always refers
    // to both. Its size follows precision bit 0 in both rounds.
    size_t size = tableSize(precision, shared ? 0 : i);
    if (shared) at = 0;
    appendSegment(out, kDQT, 1 + size);
    // The high four bits are 1 for 16-bit entries, the low four are the table id: a 16-bit chroma
    // table gives 0x11.
    AppendU8(out, static_cast<uint8_t>(((size > kTableEntries) << 4) | i));
    AppendBytes(out, tables.subspan(at, size));
    at += size;
  }
  appendSegment(out, kSOF0, kFrameHeaderSize);
  AppendU8(out, kSamplePrecision);
  AppendU16(out, h.Height);
  AppendU16(out, h.Width);
  AppendU8(out, kComponents);
  for (uint8_t c = 1; c <= kComponents; ++c) {
    // The scan header below must list the same ids, 1 to 3.
    AppendU8(out, c);
    uint8_t luma = (h.Type & kTypeSamplingMask) == 0 ? kLumaSampling422 : kLumaSampling420;
    AppendU8(out, c == 1 ? luma : kChromaSampling);
    AppendU8(out, c == 1 ? 0 : 1);
  }
  appendHuffman(out, kLumaDc, kLumaDcCounts, kDcValues);
  appendHuffman(out, kLumaAc, kLumaAcCounts, kLumaAcValues);
  appendHuffman(out, kChromaDc, kChromaDcCounts, kDcValues);
  appendHuffman(out, kChromaAc, kChromaAcCounts, kChromaAcValues);
  if (h.RestartInterval != 0) {
    appendSegment(out, kDRI, kRestartIntervalSize);
    AppendU16(out, h.RestartInterval);
  }
  appendSegment(out, kSOS, kScanHeaderSize);
  AppendU8(out, kComponents);
  for (uint8_t c = 1; c <= kComponents; ++c) {
    AppendU8(out, c);
    AppendU8(out, c == 1 ? kLumaTables : kChromaTables);
  }
  // A baseline scan covers all coefficients, 0 to 63, in one pass without successive
  // approximation.
  AppendU8(out, 0);                 // Ss
  AppendU8(out, kLastCoefficient);  // Se
  AppendU8(out, 0);                 // Ah, Al
  return out;
}

}  // namespace

// Has no settings to check and no failing path, as size, sampling and tables arrive with the
// frames themselves.
support::Result<std::unique_ptr<MJPEGDepacketizer>> MJPEGDepacketizer::Create() {
  return std::unique_ptr<MJPEGDepacketizer>(new MJPEGDepacketizer());
}

// frame_ holding any bytes counts as a unit in progress, and the last callback is how a partial
// frame is thrown away.
support::Result<Decoded> MJPEGDepacketizer::Decode(const Packet& pkt) {
  return DecodeInOrder(
      continuity_, pkt, !frame_.Empty(), /*newTimestampEndsUnit=*/true,
      [this](const Packet& p) { return decodePayload(p); }, [this] { frame_.Reset(); });
}

support::Result<Decoded> MJPEGDepacketizer::decodePayload(const Packet& pkt) {
  auto h = parseHeaders(pkt.Payload);
  if (!h) return support::Fail(h.error());
  if (h->Offset == 0) {
    // Declared outside the branches because tables may point into it until the headers are
    // written.
    std::vector<uint8_t> computed;
    uint8_t precision = 0;
    std::span<const uint8_t> tables;
    if (h->Q <= kQFactorLast) {
      computed = tablesForQ(h->Q);
      tables = computed;
    } else if (h->InBandTables && !h->Tables.empty()) {
      precision = h->Precision;
      tables = h->Tables;
    } else if (cached_ && cached_->Q == h->Q && h->Q != kQDynamic) {
      precision = cached_->Precision;
      tables = cached_->Data;
    } else {
      return support::Fail("JPEG quantization tables are missing");
    }
    size_t one = tableSize(precision, 0);
    // Accepts one table or at least two. With precision 0 that means 64 bytes, or 128 and more;
    // 100 is refused.
    if (tables.size() < one + tableSize(precision, 1) && tables.size() != one) {
      return support::Fail("JPEG quantization table length " + std::to_string(tables.size()) +
                           " is invalid");
    }
    std::vector<uint8_t> head = jpegHeaders(*h, precision, tables);
    // Stored only after the length check, so a bad table never replaces a good one. There is one
    // slot: tables for another Q push out the earlier ones.
    if (h->InBandTables && !h->Tables.empty() && h->Q != kQDynamic) {
      cached_ = CachedTables{h->Q, precision, std::vector<uint8_t>(tables.begin(), tables.end())};
    }
    ORV_RETURN_IF_ERROR(TakeFragment(frame_, continuity_, pkt, true, false, head, h->Data));
    // Fragment offsets count scan data only, while frame_ also holds the headers, so their size is
    // kept for the check on later fragments.
    headerSize_ = head.size();
  } else {
    // With 8-bit tables and no restart interval the headers take 605 bytes. After 1000 bytes of
    // scan data frame_ holds 1605, so the next offset must be 1000. A mismatch drops the whole
    // frame, since a gap cannot be filled later.
    if (frame_.FragmentOpen() && h->Offset != frame_.Size() - headerSize_) {
      frame_.Reset();
      return support::Fail("JPEG fragment offset " + std::to_string(h->Offset) +
                           " does not follow the data received");
    }
    auto took = TakeFragment(frame_, continuity_, pkt, false, false, {}, h->Data);
    if (!took) return support::Fail(took.error());
    // No frame was under way, for example after a lost first packet. This is reported as having no
    // unit, not as an error.
    if (!*took) return NoUnit::kNonStartingFragment;
  }
  if (!pkt.Marker) return NoUnit::kNeedMorePackets;
  static constexpr uint8_t kEnd[] = {kMarkerPrefix, kEOI};
  // EOI has to go in before the fragment is ended and taken, which is why neither TakeFragment
  // call above closes it.
  ORV_RETURN_IF_ERROR(frame_.AppendFragment(kEnd));
  frame_.EndFragment();
  return frame_.Take();
}

}  // namespace rtp
