/*
 * Cuts a transport stream into 188-byte packets, gathers the PES packets of one video and one
 * audio PID, and records where each frame lies, how large its MP4 sample is and when it plays.
 * StreamIndexer feeds packets to Builder, which fills an Index; Encode and Decode turn that into
 * compact bytes and back, and Load, Write and Backfill keep those bytes beside the stream.
 * VideoSample and AudioSample later repeat the same parsing on one frame's span, so their rules
 * for what a sample holds must agree with Builder's or the size check fails.
 */
#include "reader/internal/frames/frames.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "media/h264/annexb.h"
#include "media/h264/nalu.h"
#include "support/files.h"
#include "support/unique_fd.h"

namespace reader::frames {
namespace {

using support::Fail;

constexpr size_t kPacket = 188;
constexpr uint8_t kSyncByte = 0x47;
constexpr uint8_t kStreamTypeH264 = 0x1B;
constexpr uint8_t kStreamTypeAdts = 0x0F;
// PTS and DTS are 33-bit counters at 90 kHz, so they start again from zero after about 26.5 hours.
constexpr int64_t kPtsRange = int64_t{1} << 33;
constexpr uint32_t kMagic = 0x4F524649;  // "ORFI"
constexpr uint8_t kVersion = 1;
// Far above a minute of any camera's frames; bounds what a damaged index may ask for.
constexpr uint64_t kMaxFrames = 1 << 20;
constexpr size_t kMaxIndexSize = 64 << 20;
constexpr std::string_view kIndexSuffix = ".frames";
// About 141 days of 90 kHz ticks.
constexpr int64_t kMaxTime = int64_t{1} << 40;

struct TsPacket {
  uint16_t Pid = 0;
  bool Start = false;         // payload_unit_start_indicator
  bool RandomAccess = false;  // random_access_indicator of the adaptation field (2.4.3.4)
  // A view into the caller's packet, empty when the packet carries no payload; it must not outlive
  // those bytes.
  std::span<const uint8_t> Payload;
};

// Gives nullopt for a short packet, a wrong sync byte or an adaptation field that would run past
// the packet. A packet without payload is still valid.
std::optional<TsPacket> parsePacket(std::span<const uint8_t> p) {
  if (p.size() < kPacket || p[0] != kSyncByte) return std::nullopt;
  TsPacket t;
  t.Start = (p[1] & 0x40) != 0;
  t.Pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
  const uint8_t control = (p[3] >> 4) & 0x03;
  size_t at = 4;
  if (control & 0x02) {
    const size_t length = p[4];
    // A length of 183 just fits: the payload then starts at 188 and is empty.
    if (5 + length > kPacket) return std::nullopt;
    if (length > 0) t.RandomAccess = (p[5] & 0x40) != 0;
    at = 5 + length;
  }
  if (control & 0x01) t.Payload = p.subspan(at, kPacket - at);
  return t;
}

// The payload of a PSI section starts after its pointer_field (2.4.4.2).
std::span<const uint8_t> section(std::span<const uint8_t> payload) {
  // The three extra bytes are the table id and the section length, which are read below without
  // another check.
  if (payload.empty() || size_t{1} + payload[0] + 3 > payload.size()) return {};
  auto s = payload.subspan(1 + payload[0]);
  const size_t length = ((s[1] & 0x0F) << 8) | s[2];
  // Clamped to the bytes at hand, so a section length larger than the payload cannot lead to reads
  // past it.
  return s.subspan(0, std::min(s.size(), 3 + length));
}

struct PesHeader {
  size_t Size = 0;  // bytes before the elementary stream data
  std::optional<int64_t> Pts, Dts;
};

// Bytes 21 00 05 BF 21 give (4 << 14) + (191 << 7) + 16 = 65536 + 24448 + 16 = 90000, one second.
int64_t timestamp(std::span<const uint8_t> b) {  // 2.4.3.7: 33 bits in 5 bytes with markers
  return (int64_t{b[0] & 0x0E} << 29) | (int64_t{b[1]} << 22) | (int64_t{b[2] & 0xFE} << 14) |
         (int64_t{b[3]} << 7) | (b[4] >> 1);
}

// Expects the whole PES header in the bytes given; a header that runs past them gives nullopt, not
// a partial result.
std::optional<PesHeader> parsePes(std::span<const uint8_t> pes) {
  if (pes.size() < 9 || pes[0] != 0 || pes[1] != 0 || pes[2] != 1) return std::nullopt;
  PesHeader h;
  h.Size = 9 + size_t{pes[8]};
  if (h.Size > pes.size()) return std::nullopt;
  // The two top bits say which times follow: 2 is a PTS alone, 3 a PTS and then a DTS. Each takes
  // 5 bytes after the 9 fixed ones, hence the 14 and 19 below.
  const uint8_t flags = pes[7] >> 6;
  if ((flags & 0x02) && h.Size >= 14) h.Pts = timestamp(pes.subspan(9, 5));
  if (flags == 0x03 && h.Size >= 19) h.Dts = timestamp(pes.subspan(14, 5));
  return h;
}

struct Adts {
  size_t Header = 0;
  // Counts the header as well, so adding it to the start of one frame gives the start of the next.
  size_t Length = 0;
  uint8_t Profile = 0, RateIndex = 0, Channels = 0;
};

std::optional<Adts> parseAdts(std::span<const uint8_t> b) {
  // The mask leaves out the MPEG version bit and the protection bit, and requires the layer bits
  // to be zero.
  if (b.size() < 7 || b[0] != 0xFF || (b[1] & 0xF6) != 0xF0) return std::nullopt;
  Adts a;
  // Without the protection bit set, a 2-byte CRC follows the 7 header bytes.
  a.Header = (b[1] & 0x01) ? 7 : 9;
  a.Profile = b[2] >> 6;
  a.RateIndex = (b[2] >> 2) & 0x0F;
  a.Channels = static_cast<uint8_t>(((b[2] & 0x01) << 2) | (b[3] >> 6));
  a.Length = (size_t{b[3] & 0x03u} << 11) | (size_t{b[4]} << 3) | (b[5] >> 5);
  // Length is at least the header size for a returned frame, so callers that step by it always
  // move forward and stay inside the buffer.
  if (a.Length < a.Header || a.Length > b.size()) return std::nullopt;
  return a;
}

// Sampling frequencies by index (ISO/IEC 14496-3 Table 1.18).
constexpr uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                               22050, 16000, 12000, 11025, 8000,  7350};

// The NAL units of an access unit's elementary stream that its MP4 sample keeps.
template <typename Fn>
void sampleNalus(std::span<const uint8_t> es, Fn&& fn) {
  for (auto nalu : h264::SplitAnnexB(es)) {
    if (nalu.empty() || h264::IsType(nalu, h264::NaluType::kAccessUnitDelimiter)) continue;
    fn(nalu);
  }
}

// Appends to out the elementary stream bytes of the PES packet that a frame's transport packets
// carry, the PES header left out, and with skipDelimiter an access unit delimiter in front too,
// so that what follows needs no moving.
support::Status gather(std::span<const uint8_t> span, std::vector<uint8_t>& out,
                       bool skipDelimiter) {
  const size_t before = out.size();
  std::optional<uint16_t> pid;
  size_t skip = 0;  // bytes of the PES header (and delimiter) still to leave out
  for (size_t at = 0; at + kPacket <= span.size(); at += kPacket) {
    auto p = parsePacket(span.subspan(at, kPacket));
    if (!p) return Fail("transport packet out of sync at " + std::to_string(at));
    // The first packet decides which PID the frame belongs to; it must start a PES packet, since
    // the header to leave out is there.
    if (!pid) {
      if (!p->Start) return Fail("frame does not start a PES packet");
      pid = p->Pid;
      auto h = parsePes(p->Payload);
      if (!h) return Fail("frame without a PES header in its first packet");
      skip = h->Size;
      const auto es = p->Payload.subspan(h->Size);
      constexpr uint8_t kDelimiter[] = {0, 0, 0, 1, 0x09};
      if (skipDelimiter && es.size() >= 6 && std::equal(kDelimiter, kDelimiter + 5, es.begin())) {
        skip += 6;  // start code, header, primary_pic_type (7.3.2.4)
      }
    }
    // A span is a run of the whole stream, so packets of other PIDs lie between those of the
    // frame.
    if (p->Pid != *pid) continue;
    // With a 14-byte header and a 6-byte delimiter, the first payload loses 20 bytes; skip is then
    // 0 and later payloads are appended whole.
    const auto payload = p->Payload.subspan(std::min(skip, p->Payload.size()));
    skip -= std::min(skip, p->Payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
  }
  if (!pid) {
    out.resize(before);
    return Fail("frame without transport packets");
  }
  return {};
}

// Gathers one open PES packet per PID and adds its frames to the index when the next one starts.
// It holds a reference to the index, which must outlive it, and expects packets in stream order.
class Builder {
 public:
  explicit Builder(Index& index) : index_(index) {}

  void Packet(uint64_t offset, const TsPacket& p) {
    if (p.Pid == 0 && p.Start) return pat(p.Payload);
    // Until a PAT has been seen pmtPid_ is 0xFFFF, which no 13-bit PID can equal; the same holds
    // for the video and audio PIDs until a PMT names them.
    if (p.Pid == pmtPid_ && p.Start) return pmt(p.Payload);
    const bool video = p.Pid == videoPid_;
    if (!video && p.Pid != audioPid_) return;
    Pending& pend = video ? video_ : audio_;
    if (p.Start) {
      // A start closes the previous packet of the same PID, and this must come before its buffer
      // is taken over below.
      finish(video);
      // The bytes' room is kept from one frame to the next: a fresh one per frame costs new
      // pages for every key frame.
      std::vector<uint8_t> data = std::move(pend.Data);
      data.clear();
      pend = Pending{
          .Open = true, .Start = offset, .RandomAccess = p.RandomAccess, .Data = std::move(data)};
    }
    // Payload that arrives before the first start on its PID is dropped, as its header was not
    // seen.
    if (!pend.Open || p.Payload.empty()) return;
    // End moves only with packets that carry payload of this PID, so the span includes foreign
    // packets in between but none after the last one.
    pend.End = offset + kPacket;
    pend.Data.insert(pend.Data.end(), p.Payload.begin(), p.Payload.end());
  }

  // The last frame of each PID has no following start to close it, so it would be missing from the
  // index without this.
  void Finish() {
    finish(true);
    finish(false);
  }

 private:
  struct Pending {
    bool Open = false;
    uint64_t Start = 0, End = 0;
    bool RandomAccess = false;
    std::vector<uint8_t> Data{};
  };

  void pat(std::span<const uint8_t> payload) {
    auto s = section(payload);
    for (size_t at = 8; at + 4 + 4 <= s.size(); at += 4) {  // programs, before the CRC
      const uint16_t program = static_cast<uint16_t>((s[at] << 8) | s[at + 1]);
      // Program 0 names the network PID and not a PMT; the first other program is taken.
      if (program != 0) {
        pmtPid_ = static_cast<uint16_t>(((s[at + 2] & 0x1F) << 8) | s[at + 3]);
        return;
      }
    }
  }

  void pmt(std::span<const uint8_t> payload) {
    auto s = section(payload);
    if (s.size() < 12) return;
    // The stream list follows 12 fixed bytes and the program descriptors, whose length is in bytes
    // 10 and 11.
    size_t at = 12 + (((s[10] & 0x0F) << 8) | s[11]);
    while (at + 5 <= s.size() - std::min<size_t>(4, s.size())) {
      const uint8_t type = s[at];
      const uint16_t pid = static_cast<uint16_t>(((s[at + 1] & 0x1F) << 8) | s[at + 2]);
      // The first stream of each type wins and is kept for good, so repeated PMTs change nothing.
      if (type == kStreamTypeH264 && videoPid_ == 0xFFFF) videoPid_ = pid;
      if (type == kStreamTypeAdts && audioPid_ == 0xFFFF) audioPid_ = pid;
      at += 5 + (((s[at + 3] & 0x0F) << 8) | s[at + 4]);
    }
  }

  // Puts a 33-bit time on an unbroken line by taking the shortest step from the last one, back or
  // forward. After 8589931592 (3000 before the wrap), a time of 600 is a step of 3600 and gives
  // 8589935192. Video DTS and audio PTS share last_, so both stay on one timeline.
  int64_t unwrap(int64_t t) {
    if (!last_) {
      last_ = t;
      return t;
    }
    int64_t d = (t - *last_ % kPtsRange) % kPtsRange;
    if (d < 0) d += kPtsRange;
    // A step of half the range or more is read as a step back, which covers audio and video that
    // interleave slightly out of order.
    if (d >= kPtsRange / 2) d -= kPtsRange;
    *last_ += d;
    return *last_;
  }

  // Parses the gathered PES packet into one video frame, or into one audio frame for each ADTS
  // frame in it. A packet without a readable header or PTS adds nothing.
  void finish(bool video) {
    Pending& p = video ? video_ : audio_;
    if (!p.Open) return;
    p.Open = false;
    auto h = parsePes(p.Data);
    if (!h || !h->Pts) return;
    const auto es = std::span(p.Data).subspan(h->Size);
    const auto span = static_cast<uint32_t>(p.End - p.Start);
    if (video) {
      VideoFrame f{.Offset = p.Start, .Span = span, .Key = p.RandomAccess};
      std::span<const uint8_t> sps, pps;
      sampleNalus(es, [&](std::span<const uint8_t> nalu) {
        // Each NAL unit counts with its 4-byte length prefix; VideoSample compares its output with
        // this sum.
        f.Size += static_cast<uint32_t>(4 + nalu.size());
        if (h264::IsType(nalu, h264::NaluType::kIdr)) f.Key = true;
        if (h264::IsType(nalu, h264::NaluType::kSps)) sps = nalu;
        if (h264::IsType(nalu, h264::NaluType::kPps)) pps = nalu;
      });
      if (f.Size == 0) return;
      const int64_t pts = *h->Pts;
      const int64_t dts = h->Dts.value_or(pts);
      f.Dts = unwrap(dts);
      // The difference is taken modulo the range because PTS may have wrapped when DTS has not:
      // PTS 1800 and DTS 8589932792 are 3600 apart. The result lies in [0, 2^33), which Decode
      // demands.
      f.Pts = f.Dts + ((pts - dts) % kPtsRange + kPtsRange) % kPtsRange;
      // Parameter sets are taken as a pair from one key frame, and later ones do not replace them.
      if (index_.Sps.empty() && f.Key && !sps.empty() && !pps.empty()) {
        index_.Sps.assign(sps.begin(), sps.end());
        index_.Pps.assign(pps.begin(), pps.end());
      }
      index_.Video.push_back(f);
      return;
    }
    int64_t pts = unwrap(*h->Pts);
    uint8_t k = 0;
    // k is stored in the 8-bit Index field, so the loop stops before it could wrap.
    for (auto rest = es; !rest.empty() && k < 255; ++k) {
      auto a = parseAdts(rest);
      if (!a || a->RateIndex >= std::size(kRates)) break;
      if (index_.AudioSpecificConfig.empty()) {
        const auto objectType = static_cast<uint8_t>(a->Profile + 1);
        // Five bits of object type, four of rate index and four of channels. Profile 1, rate index
        // 3 (48000) and 2 channels give 0x11 0x90.
        index_.AudioSpecificConfig = {
            static_cast<uint8_t>((objectType << 3) | (a->RateIndex >> 1)),
            static_cast<uint8_t>(((a->RateIndex & 1) << 7) | (a->Channels << 3))};
        rate_ = kRates[a->RateIndex];
      }
      // Each ADTS frame counts 1024 samples, 1920 ticks at 48000 Hz. The time is worked out from k
      // and not summed, so rounding does not build up: at 44100 Hz the frame with k = 10 lies
      // 20897 ticks on, not 10 * 2089.
      index_.Audio.push_back({.Offset = p.Start,
                              .Span = span,
                              .Size = static_cast<uint32_t>(a->Length - a->Header),
                              .Index = k,
                              .Pts = pts + int64_t{k} * 1024 * 90000 / rate_});
      rest = rest.subspan(a->Length);
    }
  }

  Index& index_;
  uint16_t pmtPid_ = 0xFFFF;
  uint16_t videoPid_ = 0xFFFF;
  uint16_t audioPid_ = 0xFFFF;
  Pending video_, audio_;
  std::optional<int64_t> last_;
  uint32_t rate_ = 8000;
};

// LEB128 varints; signed values zigzag-coded.
void putU(std::vector<uint8_t>& out, uint64_t v) {
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    out.push_back(static_cast<uint8_t>(b | (v ? 0x80 : 0)));
  } while (v);
}
// Zigzag keeps small negative values short: 0, -1, 1, -2 become 0, 1, 2, 3.
void putS(std::vector<uint8_t>& out, int64_t v) {
  putU(out, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
}
void putBytes(std::vector<uint8_t>& out, const std::vector<uint8_t>& b) {
  putU(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

// Reads what putU, putS and putBytes write. An error sets a flag that stays set, so callers may
// read several fields and check Bad afterwards.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> d) : d_(d) {}
  uint64_t U() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ >= d_.size()) break;
      const uint8_t b = d_[at_++];
      v |= uint64_t{b & 0x7Fu} << shift;
      if (!(b & 0x80)) return v;
    }
    // Reached when the data ends inside a number or when ten bytes in a row ask for more.
    bad_ = true;
    return 0;
  }
  int64_t S() {
    const uint64_t u = U();
    return static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1);
  }
  std::vector<uint8_t> Bytes() {
    const uint64_t n = U();
    // The length is compared with the bytes left before anything is allocated or at_ is moved.
    if (n > d_.size() - std::min(at_, d_.size())) {
      bad_ = true;
      return {};
    }
    std::vector<uint8_t> b(d_.begin() + static_cast<ptrdiff_t>(at_),
                           d_.begin() + static_cast<ptrdiff_t>(at_ + n));
    at_ += n;
    return b;
  }
  bool Bad() const { return bad_; }
  bool Done() const { return at_ == d_.size(); }

 private:
  std::span<const uint8_t> d_;
  size_t at_ = 0;
  bool bad_ = false;
};

// a + b wrapping around, as a damaged index may ask; what comes out is checked after.
int64_t wrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Subtracts instead of adding offset and span, whose sum could wrap and pass as small.
bool within(uint64_t offset, uint32_t span, uint64_t size) {
  return span <= size && offset <= size - span;
}

support::Result<std::vector<uint8_t>> readFile(const std::string& path, size_t max) {
  auto text = support::ReadWhole(support::SystemFileOps(), path);
  if (!text) return Fail(text.error());
  if (text->size() > max) return Fail(path + " is too large");
  return std::vector<uint8_t>(text->begin(), text->end());
}

}  // namespace

// B holds a reference to Built, so Built must be declared first and a State must not be moved; the
// unique_ptr keeps it in one place.
struct StreamIndexer::State {
  Index Built;
  Builder B{Built};
  uint64_t At = 0;                    // bytes added
  std::optional<support::Error> Err;  // the first packet out of sync
};

StreamIndexer::StreamIndexer() : s_(std::make_unique<State>()) {}
StreamIndexer::~StreamIndexer() = default;

void StreamIndexer::Add(std::span<const uint8_t> packets) {
  State& s = *s_;
  // After the first bad packet nothing more is parsed, and Finish reports that error.
  for (size_t at = 0; at + kPacket <= packets.size() && !s.Err; at += kPacket) {
    auto p = parsePacket(packets.subspan(at, kPacket));
    if (!p) {
      // At is the stream position where this run began, so offsets count from the start of the
      // stream, not of the run.
      s.Err = support::Error("transport packet out of sync at " + std::to_string(s.At + at));
      break;
    }
    s.B.Packet(s.At + at, *p);
  }
  s.At += packets.size();
}

// To be called once, after the last Add: it closes the open frames and then moves the index out.
support::Result<Index> StreamIndexer::Finish() {
  State& s = *s_;
  if (s.Err) return Fail(*s.Err);
  s.B.Finish();
  s.Built.StreamSize = s.At;
  return std::move(s.Built);
}

support::Result<Index> Build(std::span<const uint8_t> ts) {
  StreamIndexer indexer;
  indexer.Add(ts);
  return indexer.Finish();
}

// Offsets and times are written as differences from the previous frame, which keeps the varints
// short. Decode must read the fields in exactly this order, so a change to the layout needs a new
// kVersion.
std::vector<uint8_t> Encode(const Index& x) {
  std::vector<uint8_t> out;
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(kMagic >> (8 * i)));
  out.push_back(kVersion);
  putU(out, x.StreamSize);
  putBytes(out, x.Sps);
  putBytes(out, x.Pps);
  putBytes(out, x.AudioSpecificConfig);
  putU(out, x.Video.size());
  uint64_t end = 0;
  int64_t dts = 0;
  for (const VideoFrame& f : x.Video) {
    // Counted from the end of the previous frame's span, so frames that follow directly cost one
    // zero byte.
    putU(out, f.Offset - end);
    putU(out, f.Span);
    putU(out, f.Size);
    putS(out, f.Dts - dts);
    // The key flag shares the number with the time difference: 3600 ticks on a key frame is 7201,
    // which Decode splits into 7201 >> 1 = 3600 and a low bit of 1.
    putS(out, (f.Pts - f.Dts) * 2 + (f.Key ? 1 : 0));
    end = f.Offset + f.Span;
    dts = f.Dts;
  }
  putU(out, x.Audio.size());
  uint64_t offset = 0;
  int64_t pts = 0;
  for (const AudioFrame& f : x.Audio) {
    // Counted from the previous frame's start and not its end, because ADTS frames of one PES
    // packet share an offset and then store 0.
    putS(out, static_cast<int64_t>(f.Offset - offset));
    putU(out, f.Span);
    putU(out, f.Size);
    putU(out, f.Index);
    putS(out, f.Pts - pts);
    offset = f.Offset;
    pts = f.Pts;
  }
  return out;
}

// Undoes Encode, then checks each offset and time, since the bytes may be torn or damaged. Callers
// that get an Index can rely on spans inside StreamSize and on times that can be added without
// overflow.
support::Result<Index> Decode(std::span<const uint8_t> data) {
  if (data.size() < 5) return Fail("frame index is truncated");
  uint32_t magic = 0;
  for (int i = 0; i < 4; ++i) magic = (magic << 8) | data[i];
  if (magic != kMagic || data[4] != kVersion) return Fail("not a frame index of this version");
  Reader r(data.subspan(5));
  Index x;
  x.StreamSize = r.U();
  x.Sps = r.Bytes();
  x.Pps = r.Bytes();
  x.AudioSpecificConfig = r.Bytes();
  const uint64_t videoCount = r.U();
  // Each frame takes at least a byte a field, so a count beyond the data is a lie.
  if (videoCount > kMaxFrames || videoCount > data.size()) {
    return Fail("frame index lists too many frames");
  }
  x.Video.reserve(videoCount);
  uint64_t end = 0;
  int64_t dts = 0;
  for (uint64_t i = 0; i < videoCount && !r.Bad(); ++i) {
    VideoFrame f;
    f.Offset = end + r.U();
    f.Span = static_cast<uint32_t>(r.U());
    f.Size = static_cast<uint32_t>(r.U());
    f.Dts = wrapAdd(dts, r.S());
    const int64_t off = r.S();
    f.Key = (off & 1) != 0;
    f.Pts = wrapAdd(f.Dts, off >> 1);
    end = f.Offset + f.Span;
    dts = f.Dts;
    x.Video.push_back(f);
  }
  const uint64_t audioCount = r.U();
  if (audioCount > kMaxFrames || audioCount > data.size()) {
    return Fail("frame index lists too many frames");
  }
  x.Audio.reserve(audioCount);
  uint64_t offset = 0;
  int64_t pts = 0;
  for (uint64_t i = 0; i < audioCount && !r.Bad(); ++i) {
    AudioFrame f;
    f.Offset = offset + static_cast<uint64_t>(r.S());
    f.Span = static_cast<uint32_t>(r.U());
    f.Size = static_cast<uint32_t>(r.U());
    f.Index = static_cast<uint8_t>(r.U());
    f.Pts = wrapAdd(pts, r.S());
    offset = f.Offset;
    pts = f.Pts;
    x.Audio.push_back(f);
  }
  // Bytes left over count as damage too, as a wrong count would leave some.
  if (r.Bad() || !r.Done()) return Fail("frame index is damaged");
  // Times unwrapped from 33 bits stay far inside this; beyond it sums of times could overflow.
  auto sane = [](int64_t t) { return t > -kMaxTime && t < kMaxTime; };
  for (const VideoFrame& f : x.Video) {
    if (!within(f.Offset, f.Span, x.StreamSize)) return Fail("frame index points past its stream");
    if (!sane(f.Dts) || !sane(f.Pts) || f.Pts < f.Dts || f.Pts - f.Dts >= kPtsRange) {
      return Fail("frame index holds impossible times");
    }
  }
  for (const AudioFrame& f : x.Audio) {
    if (!within(f.Offset, f.Span, x.StreamSize)) return Fail("frame index points past its stream");
    if (!sane(f.Pts)) return Fail("frame index holds impossible times");
  }
  return x;
}

std::string IndexPath(const std::string& tsPath) {
  std::string stem = tsPath.ends_with(".ts") ? tsPath.substr(0, tsPath.size() - 3) : tsPath;
  return stem + std::string(kIndexSuffix);
}

namespace {

// Keeps index beside tsPath, through a temporary name.
support::Status keep(const std::string& tsPath, const Index& index) {
  const auto bytes = Encode(index);
  const std::filesystem::path target = IndexPath(tsPath);
  // Conversion and the backfill may index one stream at once: each writes a name of its own.
  const std::string tmp = target.parent_path().string() + "/." + target.filename().string() + "." +
                          std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id())) +
                          ".tmp";
  {
    // The inner block closes the file before it is renamed.
    support::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return Fail(support::SysError("open", tmp, errno));
    // A short write counts as a failure, so a partial file is removed and does not get the final
    // name.
    if (::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return Fail(support::SysError("write", tmp, err));
    }
  }
  // The rename replaces an existing index in one step, so a reader finds either the old one or the
  // new one.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(support::SysError("rename", tmp, err));
  }
  return {};
}

support::Result<Index> buildFrom(const std::string& tsPath) {
  auto ts = readFile(tsPath, std::numeric_limits<size_t>::max());
  if (!ts) return Fail(ts.error());
  auto index = Build(*ts);
  if (!index) return Fail(support::Wrap(tsPath, index.error()));
  return index;
}

// A directory that cannot be opened gives an empty list, and an error midway ends the list early;
// neither is reported.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  return out;
}

}  // namespace

support::Status WriteFor(const std::string& tsPath) {
  auto index = buildFrom(tsPath);
  if (!index) return Fail(index.error());
  return Write(tsPath, *index);
}

support::Status Write(const std::string& tsPath, const Index& index) { return keep(tsPath, index); }

// The result is ignored, so a stream without a kept index is fine.
void Forget(const std::string& tsPath) { ::unlink(IndexPath(tsPath).c_str()); }

void Backfill(const std::string& dataDir, const std::function<bool()>& stopped) {
  for (const std::string& camera : names(dataDir)) {
    if (camera.starts_with(".")) continue;
    for (const std::string& res : names(dataDir + "/" + camera)) {
      const std::string dir = dataDir + "/" + camera + "/" + res;
      if (res.starts_with(".") || !std::filesystem::is_directory(dir)) continue;
      // One listing serves both checks, stream without index and index without stream. Names
      // starting with a dot are skipped, which includes the temporary files of keep.
      const auto listed = names(dir);
      const std::set<std::string> present(listed.begin(), listed.end());
      for (const std::string& name : listed) {
        if (stopped()) return;
        if (name.starts_with(".")) continue;
        if (name.ends_with(kIndexSuffix)) {
          // Its stream went while no reader ran (or by hand).
          const std::string stem = name.substr(0, name.size() - kIndexSuffix.size());
          if (!present.contains(stem + ".ts")) ::unlink((dir + "/" + name).c_str());
          continue;
        }
        if (!name.ends_with(".ts")) continue;
        const std::string stem = name.substr(0, name.size() - 3);
        // Load is called for its side effect of keeping the index. Its result is dropped so that
        // one unreadable stream does not end the pass.
        if (!present.contains(stem + std::string(kIndexSuffix))) (void)Load(dir + "/" + name);
      }
    }
  }
}

support::Result<Index> Load(const std::string& tsPath) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(tsPath, ec);
  if (ec) return Fail(support::SysError("stat", tsPath, ec.value()));
  if (auto kept = readFile(IndexPath(tsPath), kMaxIndexSize)) {
    // An index that is damaged, of another version or made for another stream size falls through
    // to a rebuild.
    if (auto index = Decode(*kept); index && index->StreamSize == size) return index;
  }
  auto index = buildFrom(tsPath);
  if (!index) return Fail(index.error());
  (void)keep(tsPath, *index);  // for the next time; a read-only tree still exports
  return index;
}

// Appends the sample to out, leaving what was there before untouched.
support::Status VideoSample(std::span<const uint8_t> span, const VideoFrame& f,
                            std::vector<uint8_t>& out) {
  const size_t before = out.size();
  ORV_RETURN_IF_ERROR(gather(span, out, true));
  // In place: each NAL unit moves down behind its 4-byte length, which takes the room of its
  // start code (this writer's are 4 bytes; a shorter one is taken apart from a copy).
  std::vector<std::span<const uint8_t>> nalus;
  // These views point into out, so it must not grow while they are in use.
  sampleNalus(std::span(out).subspan(before), [&](auto nalu) { nalus.push_back(nalu); });
  size_t w = before;
  bool inPlace = true;
  for (auto nalu : nalus) {
    // Checks for every NAL unit that its new place, after the 4-byte length, is not beyond its
    // present one. A first unit behind a 3-byte start code sits at 3 but needs 4, so the copy is
    // used.
    inPlace = inPlace && w + 4 <= static_cast<size_t>(nalu.data() - out.data());
    w += 4 + nalu.size();
  }
  if (inPlace) {
    w = before;
    for (auto nalu : nalus) {
      const size_t at = static_cast<size_t>(nalu.data() - out.data());
      const auto n = static_cast<uint32_t>(nalu.size());
      for (int i = 3; i >= 0; --i) out[w++] = static_cast<uint8_t>(n >> (8 * i));
      // Source and target may overlap, hence memmove. Going front to back never overwrites a unit
      // still to be moved, as the check above has shown.
      if (w != at) std::memmove(out.data() + w, out.data() + at, nalu.size());
      w += nalu.size();
    }
  } else {
    const std::vector<uint8_t> copy(out.begin() + static_cast<ptrdiff_t>(before), out.end());
    out.resize(before);
    sampleNalus(copy, [&](std::span<const uint8_t> nalu) {
      const auto n = static_cast<uint32_t>(nalu.size());
      for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
      out.insert(out.end(), nalu.begin(), nalu.end());
    });
    w = out.size();
  }
  out.resize(w);
  // Catches a stream that changed after it was indexed; the MP4 layout already counts on f.Size
  // bytes.
  if (w - before != f.Size) {
    out.resize(before);
    return Fail("frame at " + std::to_string(f.Offset) + " no longer matches its index");
  }
  return {};
}

// Walks the ADTS frames of the PES packet up to number f.Index and leaves just its AAC bytes at
// the end of out. A missing frame or another size fails.
support::Status AudioSample(std::span<const uint8_t> span, const AudioFrame& f,
                            std::vector<uint8_t>& out) {
  const size_t before = out.size();
  ORV_RETURN_IF_ERROR(gather(span, out, false));
  std::span<const uint8_t> rest = std::span(out).subspan(before);
  for (uint8_t k = 0;; ++k) {
    auto a = parseAdts(rest);
    if (!a) break;
    if (k == f.Index) {
      if (a->Length - a->Header != f.Size) break;
      // Moves the frame down to the front of the gathered bytes, and the resize then drops the
      // rest.
      std::memmove(out.data() + before, rest.data() + a->Header, f.Size);
      out.resize(before + f.Size);
      return {};
    }
    rest = rest.subspan(a->Length);
  }
  out.resize(before);
  return Fail("audio frame at " + std::to_string(f.Offset) + " no longer matches its index");
}

}  // namespace reader::frames
