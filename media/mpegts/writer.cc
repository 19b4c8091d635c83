#include "media/mpegts/writer.h"

#include <array>
#include <cstring>
#include <string>

#include "media/h264/nalu.h"
#include "media/mpegts/crc32.h"

namespace mpegts {
namespace {

constexpr uint8_t kSyncByte = 0x47;
constexpr size_t kHeaderSize = 4;
constexpr size_t kMaxPayload = kPacketSize - kHeaderSize;
constexpr int kTablesEvery = 40;    // PES packets between two repetitions of PAT and PMT
constexpr int kPcrEvery = 3;        // PES packets of the PCR PID between two PCRs
constexpr int64_t kPcrLead = 9000;  // 0.1 s at 90 kHz
// 2.7.2 allows at most 0.1 s between PCRs; a PCR is due once the next one could come later
// than this after the last.
constexpr int64_t kPcrSpacing = 8100;
constexpr uint64_t kTimestampMask = (uint64_t{1} << 33) - 1;

constexpr uint8_t kStreamIdVideo = 0xE0;
constexpr uint8_t kStreamIdAudio = 0xC0;
// Table 2-34.
constexpr uint8_t kStreamTypeH264 = 0x1B;
constexpr uint8_t kStreamTypeAdts = 0x0F;

// Adaptation field flags, 2.4.3.4.
enum AdaptationFlags : uint8_t { kRandomAccess = 0x40, kPcrFlag = 0x10 };
constexpr size_t kPcrSize = 6;

constexpr std::array<uint8_t, 4> kStartCode = {0x00, 0x00, 0x00, 0x01};
// access_unit_delimiter with primary_pic_type 7 (any slice type), H.264 7.3.2.4.
constexpr std::array<uint8_t, 2> kAud = {0x09, 0xF0};

constexpr size_t kAdtsHeaderSize = 7;
constexpr size_t kMaxAdtsFrame = 8191;  // aac_frame_length has 13 bits

// Unsigned, so that no time and no offset can overflow: only the low 33 bits are kept anyway.
uint64_t wrap33(int64_t t, uint64_t offset = 0) {
  return (static_cast<uint64_t>(t) + offset) & kTimestampMask;
}

// PTS or DTS field of 2.4.3.7: a 4-bit prefix, then 33 bits in three parts with marker bits.
void putTimestamp(uint8_t* p, uint8_t prefix, uint64_t v) {
  p[0] = static_cast<uint8_t>((prefix << 4) | ((v >> 29) & 0x0E) | 1);
  p[1] = static_cast<uint8_t>(v >> 22);
  p[2] = static_cast<uint8_t>(((v >> 14) & 0xFE) | 1);
  p[3] = static_cast<uint8_t>(v >> 7);
  p[4] = static_cast<uint8_t>(((v << 1) & 0xFE) | 1);
}

// program_clock_reference_base, 6 reserved bits and a zero extension (2.4.3.5).
void putPcr(uint8_t* p, uint64_t v) {
  p[0] = static_cast<uint8_t>(v >> 25);
  p[1] = static_cast<uint8_t>(v >> 17);
  p[2] = static_cast<uint8_t>(v >> 9);
  p[3] = static_cast<uint8_t>(v >> 1);
  p[4] = static_cast<uint8_t>(((v & 1) << 7) | 0x7E);
  p[5] = 0;
}

// to - from in ticks, without overflow for any pair of times.
int64_t ticksBetween(int64_t from, int64_t to) {
  return static_cast<int64_t>(static_cast<uint64_t>(to) - static_cast<uint64_t>(from));
}

int sampleRateIndex(uint32_t rate) {
  // ISO/IEC 14496-3 Table 1.18.
  static constexpr std::array<uint32_t, 13> kRates = {
      96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
  for (size_t i = 0; i < kRates.size(); ++i) {
    if (kRates[i] == rate) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

Writer::Writer(Sink& sink, std::vector<Track> tracks) : sink_(sink) {
  tracks_.reserve(tracks.size());
  for (const Track& t : tracks) tracks_.push_back(TrackState{t, 0, !t.Lazy});
}

uint8_t* Writer::newPacket() {
  if (out_.size() < outUsed_ + kPacketSize) out_.resize((outUsed_ + kPacketSize) * 2);
  uint8_t* p = out_.data() + outUsed_;
  outUsed_ += kPacketSize;
  return p;
}

void Writer::appendSection(uint16_t pid, uint8_t& continuity, std::span<const uint8_t> section) {
  uint8_t* p = newPacket();
  p[0] = kSyncByte;
  p[1] = static_cast<uint8_t>(0x40 | (pid >> 8));  // payload_unit_start_indicator
  p[2] = static_cast<uint8_t>(pid);
  p[3] = static_cast<uint8_t>(0x10 | continuity);  // payload only
  continuity = (continuity + 1) & 0x0F;
  p[4] = 0;  // pointer_field
  std::memcpy(p + 5, section.data(), section.size());
  std::memset(p + 5 + section.size(), 0xFF, kPacketSize - 5 - section.size());
}

void Writer::appendTables() {
  // program_association_section, 2.4.4.3.
  std::array<uint8_t, 16> pat = {
      0x00,
      0xB0,
      13,  // table_id, syntax indicator, section_length
      0x00,
      0x01,  // transport_stream_id
      0xC1,
      0x00,
      0x00,  // version 0, current, section 0 of 0
      kProgramNumber >> 8,
      kProgramNumber & 0xFF,
      static_cast<uint8_t>(0xE0 | (kPmtPid >> 8)),
      static_cast<uint8_t>(kPmtPid & 0xFF),
  };
  uint32_t crc = Crc32(std::span(pat).first(12));
  for (int i = 0; i < 4; ++i) pat[12 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  appendSection(kPatPid, patContinuity_, pat);

  // TS_program_map_section, 2.4.4.8, with no descriptors.
  std::array<uint8_t, kMaxPayload - 1> pmt{};
  size_t n = 0;
  size_t listed = 0;
  for (const TrackState& t : tracks_) listed += t.Listed;
  const size_t sectionLength = 9 + 5 * listed + 4;
  pmt[n++] = 0x02;
  pmt[n++] = static_cast<uint8_t>(0xB0 | (sectionLength >> 8));
  pmt[n++] = static_cast<uint8_t>(sectionLength);
  pmt[n++] = kProgramNumber >> 8;
  pmt[n++] = kProgramNumber & 0xFF;
  pmt[n++] = static_cast<uint8_t>(0xC1 | (pmtVersion_ << 1));
  pmt[n++] = 0x00;
  pmt[n++] = 0x00;
  pmt[n++] = static_cast<uint8_t>(0xE0 | (*pcrPid_ >> 8));
  pmt[n++] = static_cast<uint8_t>(*pcrPid_);
  pmt[n++] = 0xF0;  // program_info_length 0
  pmt[n++] = 0x00;
  for (const TrackState& t : tracks_) {
    if (!t.Listed) continue;
    pmt[n++] = t.Track.Codec == CodecKind::kH264 ? kStreamTypeH264 : kStreamTypeAdts;
    pmt[n++] = static_cast<uint8_t>(0xE0 | (t.Track.PID >> 8));
    pmt[n++] = static_cast<uint8_t>(t.Track.PID);
    pmt[n++] = 0xF0;  // ES_info_length 0
    pmt[n++] = 0x00;
  }
  crc = Crc32(std::span(pmt).first(n));
  for (int i = 0; i < 4; ++i) pmt[n++] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  appendSection(kPmtPid, pmtContinuity_, std::span(pmt).first(n));
}

void Writer::appendPes(TrackState& t, std::optional<uint64_t> pcr, bool randomAccess) {
  const uint16_t pid = t.Track.PID;
  size_t left = pesSize_;
  size_t piece = 0;
  size_t offset = 0;  // into pieces_[piece]
  bool first = true;
  while (left > 0) {
    // Adaptation field content: flags byte, then PCR; only the first packet carries either.
    size_t afContent = 0;
    uint8_t flags = 0;
    if (first && (pcr || randomAccess)) {
      flags = static_cast<uint8_t>((randomAccess ? kRandomAccess : 0) | (pcr ? kPcrFlag : 0));
      afContent = 1 + (pcr ? kPcrSize : 0);
    }
    size_t afSize = afContent > 0 ? 1 + afContent : 0;  // with adaptation_field_length
    size_t payload = std::min(left, kMaxPayload - afSize);
    if (afSize + payload < kMaxPayload) {
      // Short last packet: the adaptation field grows with stuffing bytes (2.4.3.5).
      afSize = kMaxPayload - payload;
      if (afContent == 0 && afSize >= 2) afContent = 1;
    }
    uint8_t* p = newPacket();
    p[0] = kSyncByte;
    p[1] = static_cast<uint8_t>((first ? 0x40 : 0x00) | (pid >> 8));
    p[2] = static_cast<uint8_t>(pid);
    p[3] = static_cast<uint8_t>((afSize > 0 ? 0x30 : 0x10) | t.Continuity);
    t.Continuity = (t.Continuity + 1) & 0x0F;
    uint8_t* q = p + kHeaderSize;
    if (afSize > 0) {
      q[0] = static_cast<uint8_t>(afSize - 1);
      if (afSize >= 2) {
        q[1] = flags;
        size_t used = 2;
        if (flags & kPcrFlag) {
          putPcr(q + 2, *pcr);
          used += kPcrSize;
        }
        std::memset(q + used, 0xFF, afSize - used);
      }
      q += afSize;
    }
    for (size_t need = payload; need > 0;) {
      std::span<const uint8_t> from = pieces_[piece];
      size_t n = std::min(need, from.size() - offset);
      std::memcpy(q, from.data() + offset, n);
      q += n;
      need -= n;
      offset += n;
      if (offset == from.size()) {
        ++piece;
        offset = 0;
      }
    }
    left -= payload;
    first = false;
  }
}

support::Status Writer::writePes(TrackState& t, uint8_t streamId, int64_t pts,
                                 std::optional<int64_t> dts, bool randomAccess,
                                 bool videoRandomAccess) {
  // pieces_[0] is reserved for the header: 9 bytes plus the timestamps.
  const size_t headerData = dts ? 10 : 5;
  pieces_[0] = std::span(pesHeader_).first(9 + headerData);
  pesSize_ = 0;
  for (std::span<const uint8_t> p : pieces_) pesSize_ += p.size();
  const size_t pesLength = pesSize_ - 6;
  uint8_t* h = pesHeader_.data();
  h[0] = 0x00;
  h[1] = 0x00;
  h[2] = 0x01;
  h[3] = streamId;
  if (streamId == kStreamIdVideo) {
    h[4] = h[5] = 0;  // unbounded, allowed for video only (2.4.3.7)
  } else {
    if (pesLength > 0xFFFF)
      return support::Fail("audio PES packet too large: " + std::to_string(pesLength) + " bytes");
    h[4] = static_cast<uint8_t>(pesLength >> 8);
    h[5] = static_cast<uint8_t>(pesLength);
  }
  h[6] = 0x84;  // marker bits '10', data_alignment_indicator
  h[7] = dts ? 0xC0 : 0x80;
  h[8] = static_cast<uint8_t>(headerData);

  if (!pcrPid_) pcrPid_ = t.Track.PID;
  const bool onPcrPid = t.Track.PID == *pcrPid_;
  putTimestamp(h + 9, dts ? 0x3 : 0x2, wrap33(pts, kPcrLead));
  if (dts) putTimestamp(h + 14, 0x1, wrap33(*dts, kPcrLead));

  outUsed_ = 0;
  std::optional<uint64_t> pcr;
  if (onPcrPid) {
    const int64_t time = dts.value_or(pts);
    bool due = !pcrSent_ || videoRandomAccess || pesSincePcr_ + 1 >= kPcrEvery;
    if (pcrSent_) {
      const int64_t gap = ticksBetween(lastPcrTime_, time);
      // Would the next packet, one step further, come too late for a PCR?
      if (gap + std::max<int64_t>(0, ticksBetween(prevPcrPidTime_, time)) > kPcrSpacing) due = true;
      if (gap > kPcrLead) appendPcrFill(t, gap);
    }
    if (due) {
      pcr = wrap33(time);
      pcrSent_ = true;
      pesSincePcr_ = 0;
      lastPcrTime_ = time;
    } else {
      ++pesSincePcr_;
    }
    prevPcrPidTime_ = time;
  }

  bool announce = false;
  if (!t.Listed) {
    t.Listed = true;
    announce = tablesSent_;
    if (announce) pmtVersion_ = (pmtVersion_ + 1) & 0x1F;
  }
  if (!tablesSent_ || announce || pesSinceTables_ >= kTablesEvery || (randomAccess && onPcrPid)) {
    appendTables();
    tablesSent_ = true;
    pesSinceTables_ = 0;
  }
  ++pesSinceTables_;

  appendPes(t, pcr, randomAccess);
  return sink_.Write(std::span(out_).first(outUsed_));
}

void Writer::appendPcrFill(TrackState& t, int64_t gap) {
  // Packets of adaptation field only, evenly spaced between the last PCR and the one this PES
  // packet brings. A jump of more than a second in the timeline is a break, not a gap to fill.
  constexpr int64_t kMaxFill = 12;
  const int64_t pieces = (gap + kPcrSpacing - 1) / kPcrSpacing;
  if (pieces - 1 > kMaxFill) return;
  for (int64_t k = 1; k < pieces; ++k) {
    uint8_t* p = newPacket();
    p[0] = kSyncByte;
    p[1] = static_cast<uint8_t>(t.Track.PID >> 8);
    p[2] = static_cast<uint8_t>(t.Track.PID);
    // No payload: continuity_counter stays that of the last packet (2.4.3.3).
    p[3] = static_cast<uint8_t>(0x20 | ((t.Continuity + 15) & 0x0F));
    p[4] = kMaxPayload - 1;
    p[5] = kPcrFlag;
    putPcr(p + 6, wrap33(lastPcrTime_, static_cast<uint64_t>(gap * k / pieces)));
    std::memset(p + 6 + kPcrSize, 0xFF, kPacketSize - 6 - kPcrSize);
  }
}

support::Status Writer::WriteH264(size_t track, int64_t pts, int64_t dts,
                                  std::span<const std::span<const uint8_t>> au, bool randomAccess) {
  if (track >= tracks_.size() || tracks_[track].Track.Codec != CodecKind::kH264) {
    return support::Fail("not an H.264 track: " + std::to_string(track));
  }
  const bool hasDts = dts != pts;
  pieces_.assign(1, {});
  if (au.empty() || !h264::IsType(au.front(), h264::NaluType::kAccessUnitDelimiter)) {
    pieces_.push_back(kStartCode);
    pieces_.push_back(kAud);
  }
  for (std::span<const uint8_t> nalu : au) {
    if (h264::IsType(nalu, h264::NaluType::kIdr)) randomAccess = true;
    pieces_.push_back(kStartCode);
    if (!nalu.empty()) pieces_.push_back(nalu);
  }
  return writePes(tracks_[track], kStreamIdVideo, pts, hasDts ? std::optional(dts) : std::nullopt,
                  randomAccess, randomAccess);
}

support::Status Writer::WriteMpeg4Audio(size_t track, int64_t pts,
                                        std::span<const std::span<const uint8_t>> aus) {
  if (track >= tracks_.size() || tracks_[track].Track.Codec != CodecKind::kMpeg4Audio) {
    return support::Fail("not an MPEG-4 audio track: " + std::to_string(track));
  }
  const Mpeg4AudioConfig& cfg = tracks_[track].Track.Audio;
  const int rateIndex = sampleRateIndex(cfg.SampleRate);
  if (rateIndex < 0)
    return support::Fail("sample rate not expressible in ADTS: " + std::to_string(cfg.SampleRate));
  if (cfg.ObjectType < 1 || cfg.ObjectType > 4 || cfg.ChannelCount < 1 || cfg.ChannelCount > 7) {
    return support::Fail("audio configuration not expressible in ADTS");
  }
  // Headers first: pieces_ points into adtsHeaders_, which must not move afterwards.
  adtsHeaders_.resize(aus.size());
  pieces_.assign(1, {});
  for (size_t i = 0; i < aus.size(); ++i) {
    std::span<const uint8_t> au = aus[i];
    const size_t frameLength = kAdtsHeaderSize + au.size();
    if (frameLength > kMaxAdtsFrame)
      return support::Fail("AAC access unit too large: " + std::to_string(au.size()) + " bytes");
    // adts_fixed_header and adts_variable_header, ISO/IEC 14496-3 1.A.2.2: MPEG-4, no CRC,
    // buffer fullness 0x7FF (variable rate), one raw data block.
    adtsHeaders_[i] = {
        0xFF,
        0xF1,
        static_cast<uint8_t>(((cfg.ObjectType - 1) << 6) | (rateIndex << 2) |
                             (cfg.ChannelCount >> 2)),
        static_cast<uint8_t>(((cfg.ChannelCount & 3) << 6) | (frameLength >> 11)),
        static_cast<uint8_t>(frameLength >> 3),
        static_cast<uint8_t>(((frameLength & 7) << 5) | 0x1F),
        0xFC,
    };
    pieces_.push_back(adtsHeaders_[i]);
    if (!au.empty()) pieces_.push_back(au);
  }
  return writePes(tracks_[track], kStreamIdAudio, pts, std::nullopt, true, false);
}

}  // namespace mpegts
