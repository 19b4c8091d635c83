/*
 * Checks the message parser and the header value parsers against literal inputs. A table drives
 * ParseFrame through its three kinds of answer (an error, no frame yet, or a frame with its type
 * and size) under small limits, so that short strings can cross them. Separate tests cover folded
 * headers, header replacement, rendering, and the Session, RTP-Info, Transport and Public values.
 * The tests share no changing state, so their order does not matter.
 */
#include "media/rtsp/message.h"

#include <gtest/gtest.h>

namespace rtsp {
namespace {

// The first three match the alternatives of Frame. NeedMore is a successful result that holds no
// frame, Error a failed result: more bytes can cure the first but not the second.
enum class Want { Response, Request, Interleaved, NeedMore, Error };

struct FrameCase {
  const char* Name;
  // A std::string rather than a C string, because the interleaved cases contain zero bytes and
  // need an explicit length.
  std::string In;
  // The type is qualified because the member takes the same name inside the struct.
  rtsp::Want Want;
  // Compared only for Want::Response. Consumed counts for the three frame outcomes, so NeedMore
  // and Error cases leave both at 0.
  int Status = 0;
  size_t Consumed = 0;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
// object's raw bytes.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.Name; }

// Low enough for a short case to cross one limit: an 83-character header line, a fifth header or a
// Content-Length of 17. The other cases must stay within them; TruncatedBody announces 10 bytes,
// and above 16 it would be an error instead of NeedMore.
Limits smallLimits() {
  Limits l;
  l.MaxLineLength = 64;
  l.MaxHeaderCount = 4;
  l.MaxBodyLength = 16;
  return l;
}

class ParseFrameTable : public testing::TestWithParam<FrameCase> {};

// Peels the result layer by layer: first error or success, then frame or no frame, then the
// frame's type. The ASSERTs stop the test before an empty layer would be dereferenced.
TEST_P(ParseFrameTable, Classifies) {
  const auto& c = GetParam();
  auto got = ParseFrame(c.In, smallLimits());
  if (c.Want == Want::Error) {
    EXPECT_FALSE(got.has_value());
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  if (c.Want == Want::NeedMore) {
    EXPECT_FALSE(got->has_value());
    return;
  }
  ASSERT_TRUE(got->has_value());
  // The first * opens the Result, the second the optional inside it.
  const ParsedFrame& f = **got;
  EXPECT_EQ(f.Consumed, c.Consumed);
  switch (c.Want) {
    case Want::Response:
      ASSERT_TRUE(std::holds_alternative<Response>(f.Value));
      EXPECT_EQ(std::get<Response>(f.Value).StatusCode, c.Status);
      break;
    case Want::Request:
      EXPECT_TRUE(std::holds_alternative<Request>(f.Value));
      break;
    case Want::Interleaved:
      EXPECT_TRUE(std::holds_alternative<InterleavedFrame>(f.Value));
      break;
    // NeedMore and Error have returned above, so no case of the table gets here.
    default:
      break;
  }
}

// 28 bytes: 17 for the status line, 9 for CSeq and 2 for the empty line, line ends included.
const std::string kOK = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";

// Consumed must stop at the end of the frame even when more bytes follow. WithBody takes 17 + 19 +
// 2 bytes of head and 4 of body, so 42, and leaves the X. Interleaved takes 4 bytes of header and
// 3 of payload, so 7 of its 8 bytes. The case names become test names and so must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Frames, ParseFrameTable,
    testing::Values(
        FrameCase{"Empty", "", Want::NeedMore},
        FrameCase{"MinimalResponse", kOK, Want::Response, 200, kOK.size()},
        FrameCase{"ResponseThenMore", kOK + "RTSP/1.0", Want::Response, 200, kOK.size()},
        FrameCase{"BareLineFeeds", "RTSP/1.0 404 Not Found\nCSeq: 2\n\n", Want::Response, 404, 32},
        FrameCase{"WithBody", "RTSP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nv=0\nX", Want::Response,
                  200, 42},
        FrameCase{"TruncatedStatusLine", "RTSP/1.0 20", Want::NeedMore},
        FrameCase{"TruncatedHeaders", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n", Want::NeedMore},
        FrameCase{"TruncatedBody", "RTSP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc",
                  Want::NeedMore},
        FrameCase{"ServerRequest", "GET_PARAMETER rtsp://h/ RTSP/1.0\r\nCSeq: 7\r\n\r\n",
                  Want::Request, 0, 45},
        FrameCase{"Interleaved",
                  std::string("$\x01\x00\x03"
                              "abcX",
                              8),
                  Want::Interleaved, 0, 7},
        FrameCase{"InterleavedEmpty", std::string("$\x00\x00\x00", 4), Want::Interleaved, 0, 4},
        FrameCase{"InterleavedTruncated",
                  std::string("$\x01\x00\x05"
                              "ab",
                              6),
                  Want::NeedMore},
        FrameCase{"InterleavedHeaderOnly", std::string("$\x01", 2), Want::NeedMore},
        FrameCase{"Garbage", "\x16\x03\x01 hello\r\n\r\n", Want::Error},
        FrameCase{"GarbageWithoutLineEnd", "\x01\x02\x03", Want::Error},
        FrameCase{"BadStatusCode", "RTSP/1.0 abc OK\r\n\r\n", Want::Error},
        FrameCase{"StatusCodeTooSmall", "RTSP/1.0 42 OK\r\n\r\n", Want::Error},
        FrameCase{"HeaderWithoutColon", "RTSP/1.0 200 OK\r\nCSeq 1\r\n\r\n", Want::Error},
        FrameCase{"LyingNegativeLength", "RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n",
                  Want::Error},
        FrameCase{"LyingHugeLength",
                  "RTSP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", Want::Error},
        FrameCase{"BodyOverLimit", "RTSP/1.0 200 OK\r\nContent-Length: 17\r\n\r\n", Want::Error},
        FrameCase{"LineOverLimit", "RTSP/1.0 200 OK\r\nX: " + std::string(80, 'a') + "\r\n\r\n",
                  Want::Error},
        FrameCase{"UnendedLineOverLimit", "RTSP/1.0 200 OK\r\nX: " + std::string(80, 'a'),
                  Want::Error},
        FrameCase{"TooManyHeaders",
                  "RTSP/1.0 200 OK\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\n", Want::Error},
        FrameCase{"ContinuationFirst", "RTSP/1.0 200 OK\r\n folded\r\n\r\n", Want::Error},
        FrameCase{"RequestWithoutVersion", "OPTIONS rtsp://h/\r\n\r\n", Want::Error}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(ParseFrame, HeadersAreCaseInsensitiveAndFolded) {
  auto got = ParseFrame(
      "RTSP/1.0 200 OK\r\ncseq: 3\r\nPUBLIC: OPTIONS,\r\n DESCRIBE\r\nSession: "
      "1;timeout=60\r\n\r\n",
      Limits{});
  // Both layers are tested: no error, and a whole frame present.
  ASSERT_TRUE(got && *got);
  const auto& r = std::get<Response>((*got)->Value);
  // Get returns an optional, so a missing header fails the comparison instead of being
  // dereferenced.
  EXPECT_EQ(r.Header.Get("CSeq"), "3");
  EXPECT_EQ(r.Header.Get("Public"), "OPTIONS, DESCRIBE");
  EXPECT_EQ(r.Reason, "OK");
}

TEST(ParseFrame, BufferNeverNeedsMoreThanMaxFrameSize) {
  Limits l = smallLimits();
  // Many short header lines, never ending: refused once over the count, whatever the cut.
  std::string in = "RTSP/1.0 200 OK\r\n";
  // Each line adds 6 bytes. No empty line ever comes, so the parser has to count headers while the
  // head is still incomplete; answering that it needs more would let the caller's buffer grow past
  // MaxFrameSize.
  for (int i = 0; i < 100 && in.size() < MaxFrameSize(l); ++i) in += "A: b\r\n";
  EXPECT_FALSE(ParseFrame(in, l).has_value());
}

// The caller sets no Content-Length: Render adds it after the given headers. The 6 counts the
// body's own CRLF.
TEST(Request, RendersWithContentLength) {
  Request r{"SET_PARAMETER", "rtsp://h/x", {}, "a: b\r\n"};
  r.Header.Add("CSeq", "4");
  EXPECT_EQ(r.Render(),
            "SET_PARAMETER rtsp://h/x RTSP/1.0\r\nCSeq: 4\r\nContent-Length: 6\r\n\r\na: b\r\n");
}

TEST(Headers, SetReplacesEveryValue) {
  Headers h;
  h.Add("CSeq", "1");
  h.Add("X", "y");
  h.Add("cseq", "2");
  h.Set("CSEQ", "3");
  EXPECT_EQ(h.GetAll("CSeq"), (std::vector<std::string_view>{"3"}));
  // Set keeps the place and the spelling of the first match: the front entry is still "CSeq",
  // neither "X" nor the "CSEQ" passed in.
  EXPECT_EQ(h.Entries().front().first, "CSeq");
}

// The timeout may be missing, but an empty id or a timeout that is no number fails the whole
// value.
TEST(SessionHeader, Parses) {
  auto s = ParseSessionHeader("12345678;timeout=60");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ID, "12345678");
  EXPECT_EQ(s->TimeoutSeconds, 60u);
  s = ParseSessionHeader(" abc ");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ID, "abc");
  EXPECT_FALSE(s->TimeoutSeconds);
  EXPECT_FALSE(ParseSessionHeader(""));
  EXPECT_FALSE(ParseSessionHeader("a;timeout=x"));
}

// Unlike the Session and Transport parsers, this one has no error result: a bad number costs only
// its own field. 65535 is the largest sequence number that fits, so 65536 leaves Seq empty while
// the URL stays.
TEST(RTPInfoHeader, Parses) {
  struct Case {
    const char* Value;
    std::vector<RTPInfoEntry> Want;
  } cases[] = {
      {"url=rtsp://h/cam/trackID=1;seq=45102;rtptime=12345678",
       {{"rtsp://h/cam/trackID=1", 45102, 12345678u}}},
      {"url=rtsp://h/a/trackID=1;seq=1;rtptime=2, url=rtsp://h/a/trackID=2;seq=3;rtptime=4",
       {{"rtsp://h/a/trackID=1", 1, 2u}, {"rtsp://h/a/trackID=2", 3, 4u}}},
      // ';' and ',' inside an address, parameters in another order, spaces.
      {"url=rtsp://h/ch;1,2/stream=0 ; rtptime=9 ;seq=7", {{"rtsp://h/ch;1,2/stream=0", 7, 9u}}},
      {"url=trackID=3;seq=65535", {{"trackID=3", 65535, std::nullopt}}},
      // Lying or missing values: left out, the entry kept.
      {"url=rtsp://h/x;seq=65536;rtptime=-1", {{"rtsp://h/x", std::nullopt, std::nullopt}}},
      {"url=rtsp://h/x;seq=;rtptime", {{"rtsp://h/x", std::nullopt, std::nullopt}}},
      // No address: no entry.
      {"seq=1;rtptime=2", {}},
      {"", {}},
      {",,,", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    auto got = ParseRTPInfo(c.Value);
    // Must be an ASSERT, since the loop indexes both vectors by got's size.
    ASSERT_EQ(got.size(), c.Want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].URL, c.Want[i].URL);
      EXPECT_EQ(got[i].Seq, c.Want[i].Seq);
      EXPECT_EQ(got[i].RTPTime, c.Want[i].RTPTime);
    }
  }
}

TEST(TransportHeader, Parses) {
  auto t = ParseTransportHeader(
      "RTP/AVP;unicast;client_port=5000-5001;server_port=6970-6971;ssrc=1A2B3C4D;source=192.0.2.1");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->TCP);
  EXPECT_EQ(t->ClientPorts, (std::pair<uint16_t, uint16_t>{5000, 5001}));
  EXPECT_EQ(t->ServerPorts, (std::pair<uint16_t, uint16_t>{6970, 6971}));
  // The ssrc parameter is read as hexadecimal digits.
  EXPECT_EQ(t->SSRC, 0x1A2B3C4Du);
  EXPECT_EQ(t->Source, "192.0.2.1");
  t = ParseTransportHeader("RTP/AVP/TCP;unicast;interleaved=2-3");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->TCP);
  EXPECT_EQ(t->Interleaved, (std::pair<uint8_t, uint8_t>{2, 3}));
  // Tokens are compared without regard to case.
  for (const char* lower :
       {"rtp/avp;unicast", "Rtp/Avp/Udp;unicast", "rtp/avp/tcp;interleaved=0-1"}) {
    t = ParseTransportHeader(lower);
    ASSERT_TRUE(t) << lower;
    // Of the three inputs just the TCP one ends in "0-1", so the expected flag follows from the
    // text itself.
    EXPECT_EQ(t->TCP, std::string_view(lower).ends_with("0-1")) << lower;
  }
  // Refused as a whole: a protocol other than RTP/AVP, ports above 65535, and channels above 255,
  // which do not fit the one-byte channel of an interleaved frame.
  EXPECT_FALSE(ParseTransportHeader("RAW/RAW/UDP;unicast"));
  EXPECT_FALSE(ParseTransportHeader("RTP/AVP;client_port=70000-70001"));
  EXPECT_FALSE(ParseTransportHeader("RTP/AVP/TCP;interleaved=300-301"));
}

// The empty element between the two commas is dropped, not returned as an empty name.
TEST(PublicHeader, Splits) {
  EXPECT_EQ(ParsePublicHeader("OPTIONS, DESCRIBE,SETUP ,, GET_PARAMETER"),
            (std::vector<std::string>{"OPTIONS", "DESCRIBE", "SETUP", "GET_PARAMETER"}));
}

}  // namespace
}  // namespace rtsp
