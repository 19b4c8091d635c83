/*
 * Parses small SDP texts and runs ten codec lookups on each, checking which media and payload type
 * they pick. An adapter hides the format type of a lookup, so functions with different return
 * types fit in one table keyed by label. A case lists just the labels that must succeed; the test
 * expects the others to fail with the text stored beside them in the table. Results are compared
 * as a media index and a payload type, so the expectations need no pointers into the parsed
 * description.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "writer/internal/ingest/formats/formats.h"

namespace writer::ingest::formats {
namespace {

// What a lookup found: index of the media and payload type of the format.
struct Hit {
  // Counts from 0 in description order, so the second m= line is 1.
  int Media;
  int PayloadType;
};

using Outcome = std::expected<Hit, std::string>;
using Lookup = std::function<Outcome(const ::rtsp::Description&)>;

// F is deduced from the function passed in, so a table entry names just the lookup. The two
// pointers of the result are reduced to numbers here, while the description they point into is
// still alive.
template <typename F>
Lookup adapt(support::Result<Found<F>> (*fn)(const ::rtsp::Description&)) {
  return [fn](const ::rtsp::Description& d) -> Outcome {
    auto r = fn(d);
    if (!r) return std::unexpected(r.error().Text());
    // EXPECT rather than ASSERT, because a fatal assertion returns void and this lambda must
    // return an Outcome.
    EXPECT_NE(r->Format, nullptr);
    EXPECT_NE(r->Media, nullptr);
    // Subtracting the start of the array from the media pointer gives its index. This is valid
    // only because the lookup returns an element of this same description, not a copy.
    return Hit{static_cast<int>(r->Media - d.Medias.data()), r->Format->PayloadType};
  };
}

// Maps a label to its lookup and the exact error text expected when the codec is absent. A new
// lookup needs a row here, or no case will run it.
const std::map<std::string, std::pair<Lookup, std::string>>& lookups() {
  static const std::map<std::string, std::pair<Lookup, std::string>> all = {
      {"AAC", {adapt(FindAACFormat), "media AAC not found"}},
      {"G711", {adapt(FindG711Format), "media G711 not found"}},
      {"H264", {adapt(FindH264Format), "media H264 not found"}},
      {"H265", {adapt(FindH265Format), "media H265 not found"}},
      {"LPCM", {adapt(FindLPCMFormat), "media LPCM not found"}},
      {"MJPEG", {adapt(FindMJPEGFormat), "media MJPEG not found"}},
      {"OPUS", {adapt(FindOPUSFormat), "media OPUS not found"}},
      {"VP8", {adapt(FindVP8Format), "media VP8 not found"}},
      {"VP9", {adapt(FindVP9Format), "media VP9 not found"}},
      {"AV1", {adapt(FindAV1Format), "media AV1 not found"}},
  };
  return all;
}

// Session part put before the media of a case. It holds no m= line, so the first one in a case has
// index 0.
constexpr const char* kHeader =
    "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=Session streamed by a camera\r\nt=0 0\r\n"
    "a=control:*\r\n";

struct Case {
  const char* Name;
  std::string Media;                 // SDP after the session header
  // A pair such as {1, 0} means media index 1, payload type 0.
  std::map<std::string, Hit> Found;  // every other lookup must fail with its own text
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.Name; }

class FindFormats : public testing::TestWithParam<Case> {};

// Every description goes through the whole table, so a case also checks for false matches.
// H264G711Metadata lists two labels, so the other eight lookups must fail although the description
// has three media.
TEST_P(FindFormats, EachLookup) {
  const Case& c = GetParam();
  auto base = ::rtsp::ParseURL("rtsp://192.0.2.1/live/");
  ASSERT_TRUE(base);
  auto desc = ::rtsp::ParseDescription(std::string(kHeader) + c.Media, *base);
  // An SDP text that does not parse ends the case here, so a typing mistake in it is not mistaken
  // for a missing codec.
  ASSERT_TRUE(desc) << desc.error().Text();
  for (const auto& [name, lookup] : lookups()) {
    SCOPED_TRACE(name);
    Outcome got = lookup.first(*desc);
    // Stateless: a second call gives the same answer.
    Outcome again = lookup.first(*desc);
    auto want = c.Found.find(name);
    if (want == c.Found.end()) {
      // Must be fatal: reading error() of an Outcome that holds a value is undefined.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), lookup.second);
      ASSERT_FALSE(again.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->Media, want->second.Media);
    EXPECT_EQ(got->PayloadType, want->second.PayloadType);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->Media, got->Media);
  }
}

// The order of formats comes from the m= line, not from the rtpmap lines: "97 96" with the rtpmap
// of 96 written first must still give 97. Across media the earlier one wins, so PCMA in media 0
// hides PCMU in media 1 and G711 gives {0, 8}. Case names become part of the test names, so they
// must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Descriptions, FindFormats,
    testing::Values(
        Case{"NoMedia", "", {}},
        // A typical camera: H.264, G.711 and an ONVIF metadata stream.
        Case{"H264G711Metadata",
             "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
             "a=fmtp:96 packetization-mode=1;profile-level-id=420029;"
             "sprop-parameter-sets=Z0IAKeKQFAe2AtwEBAaQeJEV,aM48gA==\r\na=control:trackID=1\r\n"
             "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:trackID=2\r\n"
             "m=application 0 RTP/AVP 107\r\na=rtpmap:107 vnd.onvif.metadata/90000\r\n"
             "a=control:trackID=3\r\n",
             {{"H264", {0, 96}}, {"G711", {1, 0}}}},
        Case{"TwoH264MediaFirstWins",
             "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n"
             "m=video 0 RTP/AVP 97\r\na=rtpmap:97 H264/90000\r\na=control:trackID=2\r\n",
             {{"H264", {0, 96}}}},
        Case{"H265BeforeH264InOneMedia",
             "m=video 0 RTP/AVP 98 96\r\na=rtpmap:98 H265/90000\r\na=rtpmap:96 H264/90000\r\n",
             {{"H264", {0, 96}}, {"H265", {0, 98}}}},
        Case{"TwoH264FormatsInOneMediaFirstWins",
             "m=video 0 RTP/AVP 97 96\r\na=rtpmap:96 H264/90000\r\na=rtpmap:97 H264/90000\r\n",
             {{"H264", {0, 97}}}},
        Case{"ALawBeforeMuLaw",
             "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n"
             "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n",
             {{"G711", {0, 8}}}},
        Case{"StaticTypesWithoutRtpmap",
             "m=video 0 RTP/AVP 26\r\nm=audio 0 RTP/AVP 0\r\nm=audio 0 RTP/AVP 11\r\n",
             {{"MJPEG", {0, 26}}, {"G711", {1, 0}}, {"LPCM", {2, 11}}}},
        Case{"OnlyAnotherAudioCodec",
             "m=audio 0 RTP/AVP 9\r\na=rtpmap:9 G722/8000\r\n"
             "m=audio 0 RTP/AVP 14\r\na=rtpmap:14 MPA/90000\r\n",
             {}},
        Case{"BackChannelStillCounts",
             "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendonly\r\n",
             {{"G711", {0, 0}}}},
        Case{"EveryVideoKind",
             "m=video 0 RTP/AVP 96\r\na=rtpmap:96 AV1/90000\r\n"
             "m=video 0 RTP/AVP 97\r\na=rtpmap:97 VP8/90000\r\n"
             "m=video 0 RTP/AVP 98\r\na=rtpmap:98 VP9/90000\r\n"
             "m=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\n"
             "m=video 0 RTP/AVP 99\r\na=rtpmap:99 H265/90000\r\n"
             "m=video 0 RTP/AVP 100\r\na=rtpmap:100 H264/90000\r\n",
             {{"AV1", {0, 96}},
              {"VP8", {1, 97}},
              {"VP9", {2, 98}},
              {"MJPEG", {3, 26}},
              {"H265", {4, 99}},
              {"H264", {5, 100}}}},
        Case{"EveryAudioKind",
             "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\n"
             "a=fmtp:97 streamtype=5;profile-level-id=2;mode=AAC-hbr;config=140856e500;"
             "sizelength=13;indexlength=3;indexdeltalength=3\r\n"
             "m=audio 0 RTP/AVP 98\r\na=rtpmap:98 OPUS/48000/2\r\na=fmtp:98 sprop-stereo=1\r\n"
             "m=audio 0 RTP/AVP 99\r\na=rtpmap:99 L24/48000/2\r\n"
             "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n",
             {{"AAC", {0, 97}}, {"OPUS", {1, 98}}, {"LPCM", {2, 99}}, {"G711", {3, 8}}}},
        Case{"LATMIsAAC",
             "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 MP4A-LATM/44100/2\r\n"
             "a=fmtp:96 profile-level-id=1;cpresent=0;config=400024203fc0\r\n",
             {{"AAC", {0, 96}}}},
        // A media carrying two kinds is returned by both lookups.
        Case{"MediaWithTwoAudioKinds",
             "m=audio 0 RTP/AVP 0 97\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:97 L16/8000/1\r\n",
             {{"G711", {0, 0}}, {"LPCM", {0, 97}}}}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace writer::ingest::formats
