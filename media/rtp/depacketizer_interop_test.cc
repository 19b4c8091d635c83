// The depacketisers against GStreamer's payloaders (captures made by testdata/capture.sh): every
// packet is taken in, every unit completes, and the units decode with FFmpeg or TurboJPEG.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "media/av1/obu.h"
#include "media/rtp/factory.h"
#include "media/rtp/reader.h"
#include "media/rtp/rtp_testing.h"

namespace rtp {
namespace {

using Bytes = std::vector<uint8_t>;

enum class Check { kNone, kAnnexB, kJpeg };

struct Capture {
  const char* File;
  DepacketizerConfig Config;
  size_t Units;  // units expected: frames, or packets of audio (each completes its units)
  rtp::Check Check = Check::kNone;
};

DepacketizerConfig kind(CodecKind k) { return {.Kind = k}; }

const Capture kCaptures[] = {
    {"h264.rtp", kind(CodecKind::kH264), 10, Check::kAnnexB},
    {"h265.rtp", kind(CodecKind::kH265), 10, Check::kAnnexB},
    {"vp8.rtp", kind(CodecKind::kVP8), 10},
    {"vp9.rtp", kind(CodecKind::kVP9), 10},
    {"jpeg420.rtp", kind(CodecKind::kMJPEG), 10, Check::kJpeg},
    {"jpeg422.rtp", kind(CodecKind::kMJPEG), 10, Check::kJpeg},
    {"aac_generic.rtp", kind(CodecKind::kMPEG4Audio), 10},
    {"aac_latm.rtp", {.Kind = CodecKind::kMPEG4Audio, .MPEG4Audio = {.LATM = true}}, 10},
    {"l16_stereo.rtp", {.Kind = CodecKind::kLPCM, .LPCM = {.BitDepth = 16, .ChannelCount = 2}}, 30},
    {"pcma.rtp", kind(CodecKind::kG711), 10},
};

std::filesystem::path testdata() {
  const char* src = std::getenv("ORV_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".") / "media/rtp/testdata";
}

Bytes readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Runs ffmpeg over an Annex B stream; true when it decodes without a word on stderr.
bool ffmpegDecodes(const Bytes& stream, const std::string& format) {
  auto dir = std::filesystem::temp_directory_path();
  auto in = dir / ("rtp_interop_" + std::to_string(::getpid()) + "." + format);
  auto err = dir / ("rtp_interop_" + std::to_string(::getpid()) + ".err");
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(stream.data()),
             static_cast<std::streamsize>(stream.size()));
  std::string cmd = "ffmpeg -nostdin -v error -f " + format + " -i '" + in.string() +
                    "' -f null - 2>'" + err.string() + "'";
  int rc = std::system(cmd.c_str());
  bool quiet = std::filesystem::file_size(err) == 0;
  if (!quiet) ADD_FAILURE() << std::ifstream(err).rdbuf();
  std::filesystem::remove(in);
  std::filesystem::remove(err);
  return rc == 0 && quiet;
}

bool jpegDecodes(const Bytes& jpeg) {
  tjhandle h = tjInitDecompress();
  int w = 0, hgt = 0, sub = 0, cs = 0;
  bool ok = tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &w, &hgt, &sub, &cs) == 0;
  if (ok) {
    Bytes rgb(static_cast<size_t>(w * hgt * 3));
    ok = tjDecompress2(h, jpeg.data(), jpeg.size(), rgb.data(), w, 0, hgt, TJPF_RGB, 0) == 0 &&
         tjGetErrorCode(h) != TJERR_WARNING;
  }
  tjDestroy(h);
  return ok;
}

// The RTP packets of a capture, in order.
std::vector<Bytes> readCapture(const char* file) {
  std::vector<Bytes> packets;
  Bytes data = readFile(testdata() / file);
  EXPECT_FALSE(data.empty()) << (testdata() / file);
  for (ByteReader r(data); !r.Empty();) {
    auto len = r.U16();
    auto frame = len ? r.Bytes(*len) : std::nullopt;
    if (!frame) {
      ADD_FAILURE() << file << ": capture is truncated";
      break;
    }
    packets.emplace_back(frame->begin(), frame->end());
  }
  return packets;
}

struct TimedUnit {
  uint32_t Ts;  // of the unit
  rtp::Unit Unit;
};

// The packets through a fresh depacketiser, leaving out those that lost() names. Without losses
// any error but "need more packets" fails the test.
template <typename Lost>
std::vector<TimedUnit> run(const std::vector<Bytes>& packets, const DepacketizerConfig& config,
                           Lost&& lost) {
  std::vector<TimedUnit> units;
  auto d = CreateDepacketizer(config);
  EXPECT_TRUE(d.has_value()) << d.error().Text();
  if (!d) return units;
  bool lossless = true;
  for (size_t i = 0; i < packets.size(); ++i) {
    if (lost(i)) {
      lossless = false;
      continue;
    }
    auto pkt = ParsePacket(packets[i]);
    if (!pkt) {
      ADD_FAILURE() << "packet " << i << ": " << pkt.error().Text();
      break;
    }
    auto got = (*d)->Decode(*pkt);
    if (got && got->HasUnit()) {
      units.push_back({(*d)->UnitTimestamp().value_or(pkt->Timestamp), std::move(*got).Value()});
    } else if (lossless && !test::Gave(got, NoUnit::kNeedMorePackets)) {
      ADD_FAILURE() << "packet " << i << ": "
                    << (got ? "a non-starting fragment" : got.error().Text());
    }
  }
  return units;
}

std::vector<Unit> depacketize(const char* file, const DepacketizerConfig& config) {
  std::vector<Unit> units;
  for (auto& u : run(readCapture(file), config, [](size_t) { return false; })) {
    units.push_back(std::move(u.Unit));
  }
  return units;
}

class InteropTest : public testing::TestWithParam<Capture> {};

TEST_P(InteropTest, EveryUnitCompletes) {
  const Capture& c = GetParam();
  std::vector<Unit> units = depacketize(c.File, c.Config);
  EXPECT_EQ(units.size(), c.Units);

  Bytes stream;
  for (const Unit& u : units) {
    ASSERT_FALSE(u.empty());
    for (const auto& part : u) {
      ASSERT_FALSE(part.empty());
      if (c.Check == Check::kAnnexB) stream.insert(stream.end(), {0, 0, 0, 1});
      stream.insert(stream.end(), part.begin(), part.end());
    }
    if (c.Check == Check::kJpeg) {
      EXPECT_TRUE(jpegDecodes(u[0]));
    }
  }
  if (c.Check == Check::kAnnexB) {
    if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffmpeg";
    EXPECT_TRUE(ffmpegDecodes(stream, c.Config.Kind == CodecKind::kH264 ? "h264" : "hevc"));
  }
}

INSTANTIATE_TEST_SUITE_P(GStreamer, InteropTest, testing::ValuesIn(kCaptures),
                         [](const auto& info) {
                           std::string name = info.param.File;
                           return name.substr(0, name.find('.'));
                         });

// The same encoded stream payloaded with a small and a large MTU (fragmented and aggregated
// differently) gives the same units.
TEST(Interop, SameUnitsWhateverTheMTU) {
  const std::pair<const char*, const char*> pairs[] = {
      {"h264.rtp", "h264_mtu1400.rtp"},
      {"h265.rtp", "h265_mtu1400.rtp"},
      {"jpeg420.rtp", "jpeg420_mtu1400.rtp"},
      {"jpeg422.rtp", "jpeg422_mtu1400.rtp"},
  };
  const CodecKind kinds[] = {CodecKind::kH264, CodecKind::kH265, CodecKind::kMJPEG,
                             CodecKind::kMJPEG};
  for (size_t i = 0; i < std::size(pairs); ++i) {
    SCOPED_TRACE(pairs[i].first);
    auto small = depacketize(pairs[i].first, kind(kinds[i]));
    auto large = depacketize(pairs[i].second, kind(kinds[i]));
    EXPECT_EQ(small.size(), 10u);
    EXPECT_TRUE(small == large);
  }
}

// With every single loss and every burst of 2 and 5, each unit given is the lossless unit of
// its timestamp or, when the packets at its beginning were lost (nothing tells an H.264 access
// unit's first packet), a tail of its parts: never two units glued, never one with a hole.
void expectLossesNeverGlueOrHole(const std::vector<Bytes>& packets,
                                 const DepacketizerConfig& config) {
  std::map<uint32_t, Unit> whole;
  for (auto& u : run(packets, config, [](size_t) { return false; })) whole[u.Ts] = u.Unit;
  for (size_t burst : {1, 2, 5}) {
    for (size_t first = 0; first < packets.size(); ++first) {
      auto got = run(packets, config, [&](size_t i) { return i >= first && i < first + burst; });
      for (const TimedUnit& u : got) {
        auto it = whole.find(u.Ts);
        ASSERT_NE(it, whole.end()) << "burst " << burst << " at " << first;
        const Unit& w = it->second;
        ASSERT_LE(u.Unit.size(), w.size()) << "burst " << burst << " at " << first;
        EXPECT_TRUE(std::equal(u.Unit.rbegin(), u.Unit.rend(), w.rbegin()))
            << "burst " << burst << " at " << first;
      }
    }
  }
}

bool isH264Slice(const Bytes& nalu) { return (nalu[0] & 0x1f) >= 1 && (nalu[0] & 0x1f) <= 5; }
bool isH265Slice(const Bytes& nalu) { return ((nalu[0] >> 1) & 0x3f) <= 31; }

// H.264 and H.265 keep what came: with every single loss and every burst of 2 and 5, each access
// unit given holds, in their order, slices of the lossless unit of its timestamp, whole or as a
// beginning; its other NAL units come from that unit or an earlier one (parameter sets of a
// lost picture join the next). No timestamp is given twice, and one lost packet costs at most
// one access unit.
void expectLossesKeepWhatCame(const std::vector<Bytes>& packets, const DepacketizerConfig& config) {
  const auto isSlice = config.Kind == CodecKind::kH264 ? isH264Slice : isH265Slice;
  std::map<uint32_t, Unit> whole;
  for (auto& u : run(packets, config, [](size_t) { return false; })) whole[u.Ts] = u.Unit;
  for (size_t burst : {1, 2, 5}) {
    for (size_t first = 0; first < packets.size(); ++first) {
      SCOPED_TRACE("burst " + std::to_string(burst) + " at " + std::to_string(first));
      auto got = run(packets, config, [&](size_t i) { return i >= first && i < first + burst; });
      std::set<uint32_t> seen;
      for (const TimedUnit& u : got) {
        ASSERT_TRUE(seen.insert(u.Ts).second) << "timestamp given twice: " << u.Ts;
        auto it = whole.find(u.Ts);
        ASSERT_NE(it, whole.end());
        const Unit& w = it->second;
        size_t next = 0;  // the first part of w a slice may still match
        for (const Bytes& part : u.Unit) {
          ASSERT_FALSE(part.empty());
          if (!isSlice(part)) {
            bool known = false;
            for (auto at = whole.begin(); at != whole.upper_bound(u.Ts) && !known; ++at) {
              known = std::ranges::find(at->second, part) != at->second.end();
            }
            EXPECT_TRUE(known) << "NAL unit " << testing::PrintToString(part) << " from nowhere";
            continue;
          }
          while (next < w.size() && !(w[next].size() >= part.size() &&
                                      std::equal(part.begin(), part.end(), w[next].begin()))) {
            ++next;
          }
          ASSERT_LT(next, w.size()) << "a slice that is not of its access unit";
          ++next;
        }
      }
      if (burst == 1) {
        EXPECT_GE(got.size() + 1, whole.size());
      }
    }
  }
}

TEST(Interop, H264AndH265LossesKeepWhatCame) {
  const std::pair<const char*, CodecKind> captures[] = {{"h264.rtp", CodecKind::kH264},
                                                        {"h264_mtu1400.rtp", CodecKind::kH264},
                                                        {"h265.rtp", CodecKind::kH265},
                                                        {"h265_mtu1400.rtp", CodecKind::kH265}};
  for (const auto& [file, k] : captures) {
    SCOPED_TRACE(file);
    expectLossesKeepWhatCame(readCapture(file), kind(k));
  }
}

// Losses over every other capture whose units span packets.
TEST(Interop, LossesNeverGlueOrHoleUnits) {
  const std::pair<const char*, DepacketizerConfig> captures[] = {
      {"vp8.rtp", kind(CodecKind::kVP8)},
      {"vp9.rtp", kind(CodecKind::kVP9)},
      {"jpeg420.rtp", kind(CodecKind::kMJPEG)},
      {"jpeg422.rtp", kind(CodecKind::kMJPEG)},
      {"aac_generic.rtp", kind(CodecKind::kMPEG4Audio)},
      {"aac_latm.rtp", {.Kind = CodecKind::kMPEG4Audio, .MPEG4Audio = {.LATM = true}}},
  };

  for (const auto& [file, config] : captures) {
    SCOPED_TRACE(file);
    const std::vector<Bytes> packets = readCapture(file);
    expectLossesNeverGlueOrHole(packets, config);
  }
}

// AV1 OBU header (AV1 section 5.3.2): type(4) at bit 3, extension flag, has_size_field.
constexpr uint8_t kObuExtension = 0x04, kObuHasSize = 0x02;
constexpr unsigned kObuTypeShift = 3;
constexpr uint8_t kObuTemporalDelimiter = 2;

void appendLeb128(Bytes& out, size_t v) {
  const size_t at = out.size();
  out.resize(at + av1::Leb128Size(v));
  av1::WriteLeb128(v, std::span(out).subspan(at));
}

// The temporal units of a low-overhead OBU stream, each OBU without its size field and
// temporal delimiters left out, as the AV1 RTP format carries them.
std::vector<Unit> readObuStream(const Bytes& data) {
  std::vector<Unit> tus;
  for (ByteReader r(data); !r.Empty();) {
    uint8_t header = *r.U8();
    std::optional<uint8_t> ext = (header & kObuExtension) ? r.U8() : std::nullopt;
    EXPECT_TRUE(header & kObuHasSize);
    auto leb = av1::ReadLeb128(r.Rest());
    EXPECT_TRUE(leb && r.Skip(leb->Length));
    const size_t size = leb ? leb->Value : 0;
    auto payload = *r.Bytes(size);
    if (((header >> kObuTypeShift) & 0x0f) == kObuTemporalDelimiter) {
      tus.emplace_back();
      continue;
    }
    Bytes obu = {static_cast<uint8_t>(header & ~kObuHasSize)};
    if (ext) obu.push_back(*ext);
    obu.insert(obu.end(), payload.begin(), payload.end());
    tus.back().push_back(std::move(obu));
  }
  return tus;
}

// Packets of one temporal unit (AV1 RTP section 4): OBU elements with LEB128 lengths (W=0), or
// W=1 for a packet of one element; OBUs that do not fit are fragmented (Y, then Z).
std::vector<Bytes> packetizeAV1(const Unit& tu, size_t mtu) {
  std::vector<Bytes> packets;
  std::vector<Bytes> elements;
  bool continues = false;  // Z of the packet being built
  auto flush = [&](bool fragmentContinues) {
    Bytes p = {static_cast<uint8_t>((continues ? 0x80 : 0) | (fragmentContinues ? 0x40 : 0) |
                                    (elements.size() == 1 ? 0x10 : 0))};
    for (const Bytes& e : elements) {
      if (elements.size() != 1) appendLeb128(p, e.size());
      p.insert(p.end(), e.begin(), e.end());
    }
    packets.push_back(std::move(p));
    elements.clear();
    continues = fragmentContinues;
  };
  size_t used = 1;
  for (const Bytes& obu : tu) {
    for (size_t at = 0; at < obu.size();) {
      size_t room = mtu - used - 2;  // two octets of length at most
      if (room < 8) {
        flush(false);
        used = 1;
        continue;
      }
      size_t n = std::min(room, obu.size() - at);
      elements.emplace_back(obu.begin() + static_cast<long>(at),
                            obu.begin() + static_cast<long>(at + n));
      used += n + 2;
      at += n;
      if (at < obu.size()) {
        flush(true);
        used = 1;
      }
    }
  }
  if (!elements.empty()) flush(false);
  return packets;
}

TEST(Interop, AV1TemporalUnitsRoundTripAndDecode) {
  const std::vector<Unit> tus = readObuStream(readFile(testdata() / "av1.obu"));
  ASSERT_EQ(tus.size(), 10u);
  for (size_t mtu : {60, 200, 1200}) {
    SCOPED_TRACE(mtu);
    std::vector<Bytes> packets;
    uint16_t seq = 0;
    size_t fragments = 0;
    for (size_t i = 0; i < tus.size(); ++i) {
      auto payloads = packetizeAV1(tus[i], mtu);
      for (size_t j = 0; j < payloads.size(); ++j) {
        fragments += (payloads[j][0] & 0x80) != 0;
        Packet p;
        p.SequenceNumber = seq++;
        p.Timestamp = static_cast<uint32_t>(i * 9000);
        p.Marker = j + 1 == payloads.size();
        p.Payload = payloads[j];
        packets.push_back(MarshalPacket(p));
      }
    }
    if (mtu == 60) {
      EXPECT_GT(fragments, 10u);
    }
    auto got = run(packets, kind(CodecKind::kAV1), [](size_t) { return false; });
    ASSERT_EQ(got.size(), tus.size());
    Bytes stream;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Unit, tus[i]) << "temporal unit " << i;
      // Back to the low-overhead form, with temporal delimiters and size fields.
      stream.insert(stream.end(), {0x12, 0x00});
      for (const Bytes& obu : got[i].Unit) {
        size_t head = (obu[0] & kObuExtension) ? 2 : 1;
        stream.push_back(obu[0] | kObuHasSize);
        if (head == 2) stream.push_back(obu[1]);
        appendLeb128(stream, obu.size() - head);
        stream.insert(stream.end(), obu.begin() + static_cast<long>(head), obu.end());
      }
    }
    if (mtu == 60) expectLossesNeverGlueOrHole(packets, kind(CodecKind::kAV1));
    if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffmpeg";
    EXPECT_TRUE(ffmpegDecodes(stream, "obu"));
  }
}

// LATM with the StreamMuxConfig in the stream (cpresent=1), from FFmpeg's LOAS muxer: each
// audioMuxElement, sent as one packet, holds the access unit that the same encoding gives as
// ADTS.
TEST(Interop, InBandLATMMatchesADTS) {
  Unit want;
  Bytes adts = readFile(testdata() / "aac.adts");
  for (size_t at = 0; at + 7 <= adts.size();) {
    size_t frame = ((adts[at + 3] & 3u) << 11) | (adts[at + 4] << 3) | (adts[at + 5] >> 5);
    size_t header = (adts[at + 1] & 1) ? 7 : 9;  // protection_absent
    ASSERT_LE(at + frame, adts.size());
    want.emplace_back(adts.begin() + static_cast<long>(at + header),
                      adts.begin() + static_cast<long>(at + frame));
    at += frame;
  }
  ASSERT_GT(want.size(), 10u);

  std::vector<Bytes> packets;
  Bytes loas = readFile(testdata() / "aac.loas");
  for (size_t at = 0; at + 3 <= loas.size();) {
    ASSERT_EQ((loas[at] << 3) | (loas[at + 1] >> 5), 0x2b7);  // AudioSyncStream syncword
    size_t length = ((loas[at + 1] & 0x1fu) << 8) | loas[at + 2];
    ASSERT_LE(at + 3 + length, loas.size());
    Packet p;
    p.SequenceNumber = static_cast<uint16_t>(packets.size());
    p.Timestamp = static_cast<uint32_t>(packets.size() * 1024);
    p.Marker = true;
    p.Payload = std::span(loas).subspan(at + 3, length);
    packets.push_back(MarshalPacket(p));
    at += 3 + length;
  }
  auto got =
      run(packets, {.Kind = CodecKind::kMPEG4Audio, .MPEG4Audio = {.LATM = true, .CPresent = true}},
          [](size_t) { return false; });
  Unit aus;
  for (auto& u : got) aus.insert(aus.end(), u.Unit.begin(), u.Unit.end());
  EXPECT_EQ(aus, want);
}

}  // namespace
}  // namespace rtp
