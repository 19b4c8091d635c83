/*
 * Feeds SDP text through ParseDescription and checks the typed format objects that come out, then
 * builds depacketisers from some of them. One full server reply is checked field by field, while
 * single-media snippets run through a table that names the expected kind and an optional check of
 * the fields. A second table holds texts that must be refused. The remaining tests cover line
 * endings, directions, and the Base64 and hex helpers. The tests share no state: each parses its
 * own text and asserts success before it reads the result.
 */
#include "media/rtsp/description.h"

#include <gtest/gtest.h>

#include "media/rtp/depacketizer.h"
#include "media/rtsp/base64.h"

namespace rtsp {
namespace {

// Dereferences the parse result directly, so the literal has to stay a valid URL.
URL base() { return *ParseURL("rtsp://127.0.0.1:8554/test/"); }

// The DESCRIBE body of GStreamer's RTSP server for H.264 with G.711 µ-law.
constexpr const char* kGStreamerH264PCMU =
    "v=0\r\n"
    "o=- 17980765577726054112 1 IN IP4 127.0.0.1\r\n"
    "s=Session streamed with GStreamer\r\n"
    "i=rtsp-server\r\n"
    "t=0 0\r\n"
    "a=tool:GStreamer\r\n"
    "a=type:broadcast\r\n"
    "a=control:*\r\n"
    "a=range:npt=now-\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "b=AS:512\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=framerate:15\r\n"
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0LADdoFB+wFqDAwNSgAAAMACAAAAwD0eKFV,"
    "aM48gA==;profile-level-id=42c00d;level-asymmetry-allowed=1\r\n"
    "a=control:stream=0\r\n"
    "a=ts-refclk:local\r\n"
    "a=mediaclk:sender\r\n"
    "a=ssrc:3922715278 cname:user3669328414@host-5fe1835b\r\n"
    "m=audio 0 RTP/AVP 0\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "b=AS:64\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=control:stream=1\r\n";

TEST(ParseDescription, GStreamerH264AndPCMU) {
  auto d = ParseDescription(kGStreamerH264PCMU, base());
  // Has to be an ASSERT: the lines below dereference d, which holds no description after a
  // failure.
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->Title, "Session streamed with GStreamer");
  ASSERT_EQ(d->Medias.size(), 2u);
  const Media& v = d->Medias[0];
  EXPECT_EQ(v.Type, "video");
  // The control value contains an '=' of its own and is kept as written, not joined to the base
  // URL.
  EXPECT_EQ(v.Control, "stream=0");
  const auto* h = v.FindFormat<FormatH264>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->PayloadType, 96);
  EXPECT_EQ(h->ClockRate, 90000u);
  EXPECT_EQ(h->PacketizationMode, 1);
  EXPECT_EQ(h->ProfileLevelID, "42c00d");
  // The fmtp value lists two sets separated by a comma; the first is the SPS, the second the PPS.
  EXPECT_EQ(h->SPS, *Base64Decode("Z0LADdoFB+wFqDAwNSgAAAMACAAAAwD0eKFV"));
  // "aM48gA==" decodes to these four bytes. The low five bits of 0x68 are 8, the H.264 NAL unit
  // type of a PPS.
  EXPECT_EQ(h->PPS, (std::vector<uint8_t>{0x68, 0xce, 0x3c, 0x80}));
  const auto* g = d->Medias[1].FindFormat<FormatG711>();
  ASSERT_NE(g, nullptr);
  // Payload type 0 has an explicit rtpmap here. It gives no channel count, so the count is
  // expected to be 1.
  EXPECT_TRUE(g->MULaw);
  EXPECT_EQ(g->SampleRate, 8000u);
  EXPECT_EQ(g->ChannelCount, 1u);
  EXPECT_EQ(d->Medias[1].Control, "stream=1");
}

// One media per case: its m= line and attributes, and what the first format must be.
struct FormatCase {
  // Becomes the suffix of the test name, so it must be unique in the table and made of letters,
  // digits or underscores.
  const char* Name;
  // Starts with the m= line and must hold exactly one, because the test expects a single media.
  const char* Media;
  CodecKind Kind;
  // May be nullptr when the kind alone is of interest; the test looks before calling it.
  std::function<void(const Format&)> Check;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.Name; }

class FormatTable : public testing::TestWithParam<FormatCase> {};

// Puts a minimal session header before the case's media lines, parses the whole and looks at the
// first format only.
TEST_P(FormatTable, Parses) {
  const auto& c = GetParam();
  std::string sdp = std::string("v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n") + c.Media;
  auto d = ParseDescription(sdp, base());
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_EQ(d->Medias.size(), 1u);
  ASSERT_FALSE(d->Medias[0].Formats.empty());
  const Format& f = *d->Medias[0].Formats[0];
  // CodecKind is a scoped enum without a printer, so the name is added to make a failure readable.
  EXPECT_EQ(f.Kind, c.Kind) << CodecKindName(f.Kind);
  // The kind is tested again because EXPECT_EQ does not stop the test, and Check casts to the
  // concrete type: running it on another kind would be undefined behaviour.
  if (c.Check && f.Kind == c.Kind) c.Check(f);
}

// Unchecked downcast for the table's lambdas. It relies on FormatTable having compared Kind before
// it calls Check.
template <typename F>
const F& as(const Format& f) {
  return static_cast<const F&>(f);
}

// Cases for accepted media. An encoding that fits no kind, or fits one only with another clock
// rate or media type, is still accepted and must come out as Generic instead of failing the parse.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FormatTable,
    testing::Values(
        FormatCase{"H264SpropOrderSwapped",
                   "m=video 0 RTP/AVP 97\r\na=rtpmap:97 h264/90000\r\n"
                   "a=fmtp:97 sprop-parameter-sets=aM48gA==,Z0IAH5WoFAFuQA==\r\n",
                   CodecKind::H264,
                   [](const Format& f) {
                     // The PPS comes first in this fmtp line, so the sets have to be told apart by
                     // NAL unit type and not by position: 0x67 & 0x1f is 7 (SPS), 0x68 & 0x1f is 8
                     // (PPS).
                     EXPECT_EQ(as<FormatH264>(f).SPS[0], 0x67);
                     EXPECT_EQ(as<FormatH264>(f).PPS[0], 0x68);
                     // The line has no packetization-mode, which leaves the default 0.
                     EXPECT_EQ(as<FormatH264>(f).PacketizationMode, 0);
                   }},
        FormatCase{"H264BadSpropIsLeftEmpty",
                   "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                   "a=fmtp:96 packetization-mode=x;sprop-parameter-sets=!!!,\r\n",
                   CodecKind::H264,
                   [](const Format& f) {
                     // "!!!" is not Base64 and the part after the comma is empty. Neither makes
                     // the parse fail; the field just stays empty, as the mode "x" leaves 0.
                     EXPECT_TRUE(as<FormatH264>(f).SPS.empty());
                     EXPECT_EQ(as<FormatH264>(f).PacketizationMode, 0);
                   }},
        FormatCase{"H265",
                   "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n"
                   "a=fmtp:96 sprop-vps=QAEMAf//AWAAAAMAkAAAAwAAAwA/ugJA;"
                   "sprop-sps=QgEBAWAAAAMAkAAAAwAAAwA/oAoIDxZbpKTC//AAEAAWoMDAwIAAAAMAgAAAB4Q=;"
                   "sprop-pps=RAHAcYMS\r\n",
                   CodecKind::H265,
                   [](const Format& f) {
                     const auto& h = as<FormatH265>(f);
                     // An H.265 NAL unit header has its type above the lowest bit of the first
                     // byte, so 0x40 >> 1 gives 32 (VPS), 0x42 gives 33 (SPS) and 0x44 gives 34
                     // (PPS).
                     EXPECT_EQ(h.VPS[0] >> 1, 32);
                     EXPECT_EQ(h.SPS[0] >> 1, 33);
                     EXPECT_EQ(h.PPS[0] >> 1, 34);
                   }},
        FormatCase{
            "VP8",
            "m=video 0 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\na=fmtp:96 max-fr=30;max-fs=3600\r\n",
            CodecKind::VP8,
            [](const Format& f) {
              // MaxFR and MaxFS are optionals; comparing with a number also fails if the parameter
              // was not picked up.
              EXPECT_EQ(as<FormatVP8>(f).MaxFR, 30);
              EXPECT_EQ(as<FormatVP8>(f).MaxFS, 3600);
            }},
        FormatCase{
            "VP9", "m=video 0 RTP/AVP 98\r\na=rtpmap:98 VP9/90000\r\na=fmtp:98 profile-id=2\r\n",
            CodecKind::VP9, [](const Format& f) { EXPECT_EQ(as<FormatVP9>(f).ProfileID, 2); }},
        FormatCase{"AV1",
                   "m=video 0 RTP/AVP 96\r\na=rtpmap:96 AV1/90000\r\na=fmtp:96 "
                   "level-idx=8;profile=0;tier=0\r\n",
                   CodecKind::AV1,
                   [](const Format& f) { EXPECT_EQ(as<FormatAV1>(f).LevelIdx, 8); }},
        FormatCase{"MJPEGStatic", "m=video 0 RTP/AVP 26\r\n", CodecKind::MJPEG,
                   [](const Format& f) { EXPECT_EQ(f.ClockRate, 90000u); }},
        FormatCase{"MJPEGDynamic", "m=video 0 RTP/AVP 100\r\na=rtpmap:100 JPEG/90000\r\n",
                   CodecKind::MJPEG, nullptr},
        FormatCase{"JPEGWrongClockIsGeneric", "m=video 0 RTP/AVP 100\r\na=rtpmap:100 JPEG/8000\r\n",
                   CodecKind::Generic, nullptr},
        FormatCase{"AACGeneric",
                   "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\n"
                   "a=fmtp:97 streamtype=5;profile-level-id=2;mode=AAC-hbr;config=140856e500;"
                   "sizelength=13;indexlength=3;indexdeltalength=3\r\n",
                   CodecKind::MPEG4Audio,
                   [](const Format& f) {
                     const auto& a = as<FormatMPEG4Audio>(f);
                     // MPEG4-GENERIC and MP4A-LATM share one kind, and this flag is what separates
                     // them.
                     EXPECT_FALSE(a.LATM);
                     EXPECT_EQ(a.Mode, "AAC-hbr");
                     EXPECT_EQ(a.ProfileLevelID, 2);
                     EXPECT_EQ(a.SizeLength, 13);
                     EXPECT_EQ(a.IndexLength, 3);
                     EXPECT_EQ(a.IndexDeltaLength, 3);
                     // Ten hex digits in the config parameter make five bytes.
                     EXPECT_EQ(a.Config, (std::vector<uint8_t>{0x14, 0x08, 0x56, 0xe5, 0x00}));
                     EXPECT_EQ(a.ClockRate, 16000u);
                     // Taken from the "/1" at the end of the rtpmap.
                     EXPECT_EQ(a.ChannelCount, 1u);
                   }},
        FormatCase{"AACLATM",
                   "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 MP4A-LATM/44100/2\r\n"
                   "a=fmtp:96 profile-level-id=1;bitrate=64000;cpresent=0;config=400024203fc0\r\n",
                   CodecKind::MPEG4Audio,
                   [](const Format& f) {
                     const auto& a = as<FormatMPEG4Audio>(f);
                     EXPECT_TRUE(a.LATM);
                     // CPresent defaults to true, so this shows that cpresent=0 was read.
                     EXPECT_FALSE(a.CPresent);
                     EXPECT_EQ(a.Bitrate, 64000);
                     // Twelve hex digits make six bytes.
                     EXPECT_EQ(a.Config.size(), 6u);
                     EXPECT_EQ(a.ChannelCount, 2u);
                   }},
        FormatCase{"PCMAStatic", "m=audio 0 RTP/AVP 8\r\n", CodecKind::G711,
                   [](const Format& f) { EXPECT_FALSE(as<FormatG711>(f).MULaw); }},
        FormatCase{"PCMUDynamic16k", "m=audio 0 RTP/AVP 110\r\na=rtpmap:110 PCMU/16000/2\r\n",
                   CodecKind::G711,
                   [](const Format& f) {
                     // The payload type is dynamic, so law, rate and channels have to come from
                     // the rtpmap: PCMU/16000/2 overrides the usual 8000 Hz mono.
                     EXPECT_TRUE(as<FormatG711>(f).MULaw);
                     EXPECT_EQ(as<FormatG711>(f).SampleRate, 16000u);
                     EXPECT_EQ(as<FormatG711>(f).ChannelCount, 2u);
                   }},
        FormatCase{"L16Static10", "m=audio 0 RTP/AVP 10\r\n", CodecKind::LPCM,
                   [](const Format& f) {
                     // There is no rtpmap here. Static type 10 alone stands for 16-bit samples at
                     // 44100 Hz in stereo, while type 11 is the mono one.
                     EXPECT_EQ(as<FormatLPCM>(f).BitDepth, 16);
                     EXPECT_EQ(as<FormatLPCM>(f).SampleRate, 44100u);
                     EXPECT_EQ(as<FormatLPCM>(f).ChannelCount, 2u);
                   }},
        FormatCase{"L8", "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 L8/8000\r\n", CodecKind::LPCM,
                   [](const Format& f) { EXPECT_EQ(as<FormatLPCM>(f).BitDepth, 8); }},
        FormatCase{"L24", "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 L24/48000/2\r\n", CodecKind::LPCM,
                   [](const Format& f) {
                     // The sample size is part of the encoding name: L24 means 24 bits.
                     EXPECT_EQ(as<FormatLPCM>(f).BitDepth, 24);
                     EXPECT_EQ(as<FormatLPCM>(f).ChannelCount, 2u);
                   }},
        FormatCase{
            "Opus",
            "m=audio 0 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 sprop-stereo=1\r\n",
            CodecKind::Opus,
            [](const Format& f) {
              // Stereo comes from sprop-stereo=1. The OpusMono case has the same opus/48000/2
              // rtpmap without an fmtp line and must report one channel.
              EXPECT_TRUE(as<FormatOpus>(f).IsStereo);
              EXPECT_EQ(as<FormatOpus>(f).ChannelCount, 2u);
            }},
        FormatCase{"OpusMono", "m=audio 0 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n",
                   CodecKind::Opus,
                   [](const Format& f) { EXPECT_EQ(as<FormatOpus>(f).ChannelCount, 1u); }},
        FormatCase{"UnknownIsGeneric",
                   "m=application 0 RTP/AVP 107\r\na=rtpmap:107 vnd.onvif.metadata/90000\r\n",
                   CodecKind::Generic,
                   [](const Format& f) {
                     // A generic format keeps the encoding name and clock rate, so its user can
                     // still recognise the stream.
                     EXPECT_EQ(f.Encoding, "vnd.onvif.metadata");
                     EXPECT_EQ(f.ClockRate, 90000u);
                   }},
        FormatCase{"H264InAudioMediaIsGeneric",
                   "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", CodecKind::Generic,
                   nullptr},
        FormatCase{"BrokenRtpmapIsGeneric", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264\r\n",
                   CodecKind::Generic, nullptr}),
    [](const auto& info) { return std::string(info.param.Name); });

struct BadSDP {
  const char* Name;
  // A std::string and not a pointer, because some inputs are built at run time and the case has to
  // own them.
  std::string Sdp;
};

void PrintTo(const BadSDP& c, std::ostream* os) { *os << c.Name; }

class BadSDPTable : public testing::TestWithParam<BadSDP> {};

// Only the refusal is checked, not the error text, so messages can be reworded freely.
TEST_P(BadSDPTable, Refused) { EXPECT_FALSE(ParseDescription(GetParam().Sdp, base())); }

// Repeats one media line n times, to go past the limit on the number of media.
std::string manyMedia(int n) {
  std::string s = "v=0\r\n";
  for (int i = 0; i < n; ++i) s += "m=video 0 RTP/AVP 96\r\n";
  return s;
}

// Malformed lines come first, then inputs that are too big for the default SDPLimits. Payload type
// 128 is the first value above the allowed 0..127.
INSTANTIATE_TEST_SUITE_P(
    Inputs, BadSDPTable,
    testing::Values(BadSDP{"NotSDP", "hello world\r\n"},
                    BadSDP{"LineWithoutEquals", "v=0\r\nm video\r\n"},
                    BadSDP{"MediaLineTooShort", "v=0\r\nm=video 0\r\n"},
                    BadSDP{"MediaPortNotNumber", "v=0\r\nm=video x RTP/AVP 96\r\n"},
                    BadSDP{"MediaWithoutFormats", "v=0\r\nm=video 0 RTP/AVP\r\n"},
                    BadSDP{"PayloadTypeTooLarge", "v=0\r\nm=video 0 RTP/AVP 128\r\n"},
                    BadSDP{"PayloadTypeNotNumber", "v=0\r\nm=video 0 RTP/AVP abc\r\n"},
                    BadSDP{"TooManyMedia", manyMedia(33)},
                    BadSDP{"TooLarge", "v=0\r\ns=" + std::string(70000, 'x') + "\r\n"},
                    BadSDP{"TooManyAttributes",
                           [] {
                             // Built in a lambda that is called on the spot, since the table needs
                             // an expression here. The 300 attributes belong to the session, as no
                             // m= line precedes them.
                             std::string s = "v=0\r\n";
                             for (int i = 0; i < 300; ++i) s += "a=x\r\n";
                             return s;
                           }()}),
    [](const auto& info) { return std::string(info.param.Name); });

// Lines end in "\n" alone and the session part is just v=0. Each direction attribute applies to
// the media it follows, so the two must not mix.
TEST(ParseSDP, AcceptsBareLineFeedsAndDirections) {
  auto d = ParseDescription(
      "v=0\nm=audio 0 RTP/AVP 0\na=sendonly\nm=video 0 RTP/AVP 26\na=recvonly\n", base());
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->Medias[0].Direction, MediaDirection::SendOnly);
  EXPECT_EQ(d->Medias[1].Direction, MediaDirection::RecvOnly);
}

// Each kind with a depacketiser gets one configured from its SDP parameters.
TEST(Format, CreateDepacketizer) {
  // Payload types 26 and 0 have no rtpmap and are resolved as static types; the others are dynamic
  // and need theirs.
  auto d = ParseDescription(
      "v=0\r\n"
      "m=video 0 RTP/AVP 96 97 98 99 26 100\r\na=rtpmap:96 H264/90000\r\na=rtpmap:97 H265/90000\r\n"
      "a=rtpmap:98 VP8/90000\r\na=rtpmap:99 VP9/90000\r\na=rtpmap:100 AV1/90000\r\n"
      "m=audio 0 RTP/AVP 0 101 102 103\r\na=rtpmap:101 L16/16000/2\r\n"
      "a=rtpmap:102 MPEG4-GENERIC/16000/1\r\n"
      "a=fmtp:102 mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1408\r\n"
      "a=rtpmap:103 MP4A-LATM/44100/2\r\na=fmtp:103 cpresent=0;config=400024203fc0\r\n",
      base());
  ASSERT_TRUE(d) << d.error().Text();
  const Media& v = d->Medias[0];
  const Media& a = d->Medias[1];
  // The results own their depacketisers through unique_ptr, which cannot be copied, so the
  // temporaries are moved in.
  std::vector<std::pair<const char*, DepacketizerResult>> made;
  made.emplace_back("H264", v.FindFormat<FormatH264>()->CreateDepacketizer());
  made.emplace_back("H265", v.FindFormat<FormatH265>()->CreateDepacketizer());
  made.emplace_back("VP8", v.FindFormat<FormatVP8>()->CreateDepacketizer());
  made.emplace_back("VP9", v.FindFormat<FormatVP9>()->CreateDepacketizer());
  made.emplace_back("AV1", v.FindFormat<FormatAV1>()->CreateDepacketizer());
  made.emplace_back("MJPEG", v.FindFormat<FormatMJPEG>()->CreateDepacketizer());
  made.emplace_back("G711", a.FindFormat<FormatG711>()->CreateDepacketizer());
  made.emplace_back("LPCM", a.FindFormat<FormatLPCM>()->CreateDepacketizer());
  // Payload types 102 and 103 are both MPEG4Audio. FindFormat returns the first in m= order, which
  // is 102, the mpeg4-generic one.
  made.emplace_back("AAC", a.FindFormat<FormatMPEG4Audio>()->CreateDepacketizer());
  for (auto& [name, dec] : made) {
    // Two conditions: the result must hold a value, and the pointer in it must not be null. The
    // error is read only when there is one.
    EXPECT_TRUE(dec && *dec) << name << ": " << (dec ? "" : dec.error().Text());
  }
  // The LATM format has to be looked up by number, as FindFormat stops at 102. The cast depends on
  // 103 being of kind MPEG4Audio.
  const auto* latm = static_cast<const FormatMPEG4Audio*>(a.FormatByPayloadType(103));
  ASSERT_NE(latm, nullptr);
  EXPECT_TRUE(latm->LATM);
  EXPECT_TRUE(latm->CreateDepacketizer());
  // The config may also come inside the stream (cpresent=1).
  FormatMPEG4Audio inStream = *latm;
  // Changes a copy, since the description hands out const formats. Creation must succeed without
  // an out-of-band config.
  inStream.CPresent = true;
  inStream.Config.clear();
  EXPECT_TRUE(inStream.CreateDepacketizer());
}

TEST(Base64, RoundTripsAndRefuses) {
  // Sixteen bytes leave one over after five groups of three, hence the two '=' at the end.
  EXPECT_EQ(Base64Encode("any carnal pleas"), "YW55IGNhcm5hbCBwbGVhcw==");
  // The same text without its padding has to decode as well.
  EXPECT_EQ(Base64Decode("YW55IGNhcm5hbCBwbGVhcw"),
            (std::vector<uint8_t>{'a', 'n', 'y', ' ', 'c', 'a', 'r', 'n', 'a', 'l', ' ', 'p', 'l',
                                  'e', 'a', 's'}));
  // One character carries six bits, too few for a byte.
  EXPECT_FALSE(Base64Decode("a"));
  EXPECT_FALSE(Base64Decode("ab$d"));
  // An odd number of digits is refused, and below it an even number of characters that are not hex
  // digits.
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

}  // namespace
}  // namespace rtsp
