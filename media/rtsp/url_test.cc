#include "media/rtsp/url.h"

#include <gtest/gtest.h>

namespace rtsp {
namespace {

struct URLCase {
  const char* In;
  bool Ok;
  const char* Scheme = "";
  const char* User = "";
  const char* Password = "";
  const char* Host = "";
  uint16_t Port = 0;
  const char* Path = "";
  const char* Wire = "";  // String(): no credentials
};

class ParseURLTable : public testing::TestWithParam<URLCase> {};

TEST_P(ParseURLTable, Parses) {
  const URLCase& c = GetParam();
  auto u = ParseURL(c.In);
  ASSERT_EQ(u.has_value(), c.Ok) << (u ? u->String() : u.error().Text());
  if (!c.Ok) return;
  EXPECT_EQ(u->Scheme, c.Scheme);
  EXPECT_EQ(u->User, c.User);
  EXPECT_EQ(u->Password, c.Password);
  EXPECT_EQ(u->HasCredentials, *c.User != '\0' || *c.Password != '\0');
  EXPECT_EQ(u->Host, c.Host);
  EXPECT_EQ(u->Port, c.Port);
  EXPECT_EQ(u->Path, c.Path);
  EXPECT_EQ(u->String(), c.Wire);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ParseURLTable,
    testing::Values(
        URLCase{"rtsp://192.0.2.10/video-1", true, "rtsp", "", "", "192.0.2.10", 554, "/video-1",
                "rtsp://192.0.2.10/video-1"},
        URLCase{"rtsp://admin:pa%40ss%3Aw@cam.example:8554/live/ch1?token=a%20b", true, "rtsp",
                "admin", "pa@ss:w", "cam.example", 8554, "/live/ch1?token=a%20b",
                "rtsp://cam.example:8554/live/ch1?token=a%20b"},
        URLCase{"rtsps://cam.example/s", true, "rtsps", "", "", "cam.example", 322, "/s",
                "rtsps://cam.example/s"},
        URLCase{"RTSP://[2001:db8::1]:10554/a", true, "rtsp", "", "", "2001:db8::1", 10554, "/a",
                "rtsp://[2001:db8::1]:10554/a"},
        URLCase{"rtsp://[::1]/", true, "rtsp", "", "", "::1", 554, "/", "rtsp://[::1]/"},
        URLCase{"rtsp://host", true, "rtsp", "", "", "host", 554, "", "rtsp://host"},
        URLCase{"rtsp://host?x=1", true, "rtsp", "", "", "host", 554, "?x=1", "rtsp://host?x=1"},
        // A raw "@" in the password: the last one ends the credentials.
        URLCase{"rtsp://u:p@ss@host/x", true, "rtsp", "u", "p@ss", "host", 554, "/x",
                "rtsp://host/x"},
        URLCase{"rtsp://user@host/x", true, "rtsp", "user", "", "host", 554, "/x", "rtsp://host/x"},
        URLCase{"http://host/x", false}, URLCase{"rtmp://host/x", false}, URLCase{"host/x", false},
        URLCase{"rtsp://", false}, URLCase{"rtsp:///path", false},
        URLCase{"rtsp://host:0/x", false}, URLCase{"rtsp://host:65536/x", false},
        URLCase{"rtsp://host:12ab/x", false}, URLCase{"rtsp://host:/x", false},
        URLCase{"rtsp://[::1/x", false}, URLCase{"rtsp://[::1]x/", false},
        URLCase{"rtsp://u:%zz@host/", false}, URLCase{"rtsp://u:%4@host/", false},
        URLCase{"rtsp://ho st/", false}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(ParseURL, RefusesOversizedInput) {
  std::string longURL = "rtsp://host/" + std::string(kMaxURLLength, 'a');
  EXPECT_FALSE(ParseURL(longURL));
  // At the limit with a lenient zone: printed, it would be two bytes longer, so it is refused;
  // with the zone written as printed it fits and reads back.
  const std::string head = "rtsp://[fe80::1%lo]/";
  std::string atLimit = head + std::string(kMaxURLLength - head.size(), 'a');
  ASSERT_EQ(atLimit.size(), kMaxURLLength);
  EXPECT_FALSE(ParseURL(atLimit));
  std::string printed =
      "rtsp://[fe80::1%25lo]/" + std::string(kMaxURLLength - head.size() - 2, 'a');
  auto u = ParseURL(printed);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->String(), printed);
}

TEST(ParseURL, HostPortBracketsIPv6) {
  EXPECT_EQ(ParseURL("rtsp://[::1]/x")->HostPort(), "[::1]:554");
  EXPECT_EQ(ParseURL("rtsps://h/x")->HostPort(), "h:322");
}

// RFC 6874: the zone id is written "%25" + zone in an address, and the resolver wants it
// decoded; the wire form and HostPort (which Client::Start parses again) keep it encoded.
TEST(ParseURL, IPv6ZoneIdIsDecodedForConnecting) {
  struct Case {
    const char* In;
    const char* Host;  // nullptr: refused
    const char* Wire;
  } cases[] = {
      {"rtsp://[fe80::1%25lo]:8554/x", "fe80::1%lo", "rtsp://[fe80::1%25lo]:8554/x"},
      {"rtsp://[fe80::1%25eth0]/x", "fe80::1%eth0", "rtsp://[fe80::1%25eth0]/x"},
      {"rtsp://[fe80::1%25en%2D1]/x", "fe80::1%en-1", "rtsp://[fe80::1%25en-1]/x"},
      {"rtsp://[fe80::1%25253]/x", "fe80::1%253", "rtsp://[fe80::1%25253]/x"},
      {"rtsp://[fe80::1%lo]/x", "fe80::1%lo", "rtsp://[fe80::1%25lo]/x"},  // lenient form
      {"rtsp://[::1]/x", "::1", "rtsp://[::1]/x"},
      {"rtsp://[fe80::1%25]/x", nullptr, ""},
      {"rtsp://[fe80::1%]/x", nullptr, ""},
      {"rtsp://[fe80::1%25a%2]/x", nullptr, ""},
      {"rtsp://[fe80::1%25a%00]/x", nullptr, ""},
      {"rtsp://[fe80::1%25a%25b]/x", nullptr, ""},
      {"rtsp://[fe80::1%25a%40b]/x", nullptr, ""},   // "@" would read as the end of a user
      {"rtsps://[%44a%40s::1]:322/s", nullptr, ""},  // the zone begins before the address
      {"rtsp://[fe80::1%25a%7eb]/x", nullptr, ""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.In);
    if (!c.Host) {
      EXPECT_FALSE(u) << c.In;
      continue;
    }
    ASSERT_TRUE(u) << c.In << ": " << u.error().Text();
    EXPECT_EQ(u->Host, c.Host) << c.In;
    EXPECT_EQ(u->String(), c.Wire) << c.In;
    auto again = ParseURL(u->Scheme + "://" + u->HostPort());
    ASSERT_TRUE(again) << c.In;
    EXPECT_EQ(again->Host, c.Host) << c.In;
  }
}

struct ControlCase {
  const char* Base;
  const char* Control;
  const char* Want;
};

class ResolveControlTable : public testing::TestWithParam<ControlCase> {};

TEST_P(ResolveControlTable, Resolves) {
  const auto& c = GetParam();
  auto base = ParseURL(c.Base);
  ASSERT_TRUE(base);
  auto got = ResolveControl(*base, c.Control);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->String(), c.Want);
}

INSTANTIATE_TEST_SUITE_P(
    Controls, ResolveControlTable,
    testing::Values(ControlCase{"rtsp://h/live/", "trackID=1", "rtsp://h/live/trackID=1"},
                    ControlCase{"rtsp://h/live", "trackID=1", "rtsp://h/live/trackID=1"},
                    ControlCase{"rtsp://h/live/", "*", "rtsp://h/live/"},
                    ControlCase{"rtsp://h/live/", "", "rtsp://h/live/"},
                    ControlCase{"rtsp://h/live/", "rtsp://other:8554/a/b", "rtsp://other:8554/a/b"},
                    ControlCase{"rtsp://h/live?ch=1", "stream=0", "rtsp://h/live?ch=1/stream=0"}));

}  // namespace
}  // namespace rtsp
