/*
 * Tests the digest arithmetic, the handling of challenges and the finished Authorization values,
 * in that order. The vectors call DigestResponse directly with published examples. The Challenges
 * tests feed raw header text to ChooseChallenge and ParseChallenges, while most Authenticator
 * tests build a Challenge by hand. A fixed cnonce is injected where the whole header is compared,
 * since the default one is random.
 */
#include "media/rtsp/auth.h"

#include <gtest/gtest.h>

namespace rtsp {
namespace {

// Rows are initialised by position and nearly all fields are strings, so reordering the fields
// would still compile and quietly swap values.
struct DigestCase {
  const char* Name;
  DigestAlgorithm Algorithm;
  const char* User;
  const char* Realm;
  const char* Password;
  const char* Method;
  const char* Uri;
  const char* Nonce;
  const char* Nc;
  const char* Cnonce;
  const char* Qop;
  const char* Response;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name when a case fails.
void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.Name; }

class DigestVectors : public testing::TestWithParam<DigestCase> {};

// The function returns a std::string, so this compares text, not pointers.
TEST_P(DigestVectors, Response) {
  const auto& c = GetParam();
  EXPECT_EQ(DigestResponse(c.Algorithm, c.User, c.Realm, c.Password, c.Method, c.Uri, c.Nonce, c.Nc,
                           c.Cnonce, c.Qop),
            c.Response);
}

// The final lambda supplies the test name suffix, so each Name must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    RFCExamples, DigestVectors,
    testing::Values(
        // RFC 2617 section 3.5.
        DigestCase{"RFC2617", DigestAlgorithm::MD5, "Mufasa", "testrealm@host.com",
                   "Circle Of Life", "GET", "/dir/index.html", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                   "00000001", "0a4f113b", "auth", "6629fae49393a05397450978507c4ef1"},
        // RFC 7616 section 3.9.1, MD5 and SHA-256.
        DigestCase{"RFC7616MD5", DigestAlgorithm::MD5, "Mufasa", "http-auth@example.org",
                   "Circle of Life", "GET", "/dir/index.html",
                   "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", "00000001",
                   "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "auth",
                   "8ca523f5e9506fed4657c9700eebdbec"},
        DigestCase{"RFC7616SHA256", DigestAlgorithm::SHA256, "Mufasa", "http-auth@example.org",
                   "Circle of Life", "GET", "/dir/index.html",
                   "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", "00000001",
                   "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "auth",
                   "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"}),
    [](const auto& info) { return std::string(info.param.Name); });

// The challenges are listed weakest first, so taking the first one would fail. The distinct nonces
// show which challenge was returned.
TEST(Challenges, StrongestWins) {
  auto c =
      ChooseChallenge({"Basic realm=\"cam\"",
                       "Digest realm=\"cam\", nonce=\"n1\", algorithm=MD5, qop=\"auth,auth-int\"",
                       "Digest realm=\"cam\", nonce=\"n2\", algorithm=SHA-256, qop=\"auth\""});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Scheme, AuthScheme::Digest);
  EXPECT_EQ(c->Algorithm, DigestAlgorithm::SHA256);
  EXPECT_EQ(c->Nonce, "n2");
  EXPECT_TRUE(c->QopAuth);
}

// The comma inside the quoted realm must not split the value, while the one before Basic must lead
// to a second challenge. TRUE checks that stale ignores case.
TEST(Challenges, SeveralInOneValue) {
  auto all =
      ParseChallenges({"Digest realm=\"a, b\", nonce=\"xyz\", stale=TRUE, Basic realm=\"r\""});
  // Stops here on a wrong count, before the indexing below.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Realm, "a, b");
  EXPECT_TRUE(all[0].Stale);
  EXPECT_EQ(all[1].Scheme, AuthScheme::Basic);
  EXPECT_EQ(all[1].Realm, "r");
}

// Three different reasons for dropping a challenge: an unknown scheme, an unsupported algorithm
// and a Digest without a nonce.
TEST(Challenges, UnsupportedAreLeftOut) {
  EXPECT_FALSE(
      ChooseChallenge({"Negotiate abc", "Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess",
                       "Digest realm=\"r\""}));
  EXPECT_FALSE(ChooseChallenge({}));
  // Malformed values give nothing usable and no crash.
  EXPECT_TRUE(ParseChallenges({"", ",,,", "=\"", "realm=x"}).empty());
}

// Realm, nonce and opaque are echoed in the Authorization header: a CR, LF or other control
// character would end the header there and begin one the server chose.
TEST(Challenges, ControlCharactersInEchoedValuesAreRefused) {
  // 0x01 and 0x7f probe both ends of the refused set. Tab is in it too, although it is common in
  // header text.
  const char* bad[] = {"a\rb", "a\nb", "a\r\nX-Injected: 1", "a\x01", "a\x7f", "a\tb"};
  for (const char* v : bad) {
    for (const char* key : {"realm", "nonce", "opaque"}) {
      // Starts from a sound challenge and appends the bad value under a repeated key, for example
      // nonce="n" followed by a second nonce.
      std::string value = std::string("Digest realm=\"r\", nonce=\"n\", ") + key + "=\"" + v + "\"";
      // A later key of the same name wins, so the bad value is the one kept.
      auto c = ChooseChallenge({value});
      ASSERT_FALSE(c) << value;
      // Tells this refusal apart from the general error for no supported method.
      EXPECT_TRUE(c.error().Is(ErrUnsafeChallenge())) << value;
      // ParseChallenges has no way to report the refusal, so the challenge is simply absent.
      EXPECT_TRUE(ParseChallenges({value}).empty()) << value;
      // A sound challenge offered beside it is still taken.
      auto other = ChooseChallenge({value, "Basic realm=\"r\""});
      ASSERT_TRUE(other) << value;
      EXPECT_EQ(other->Scheme, AuthScheme::Basic);
    }
  }
  // Basic echoes nothing of the challenge.
  EXPECT_TRUE(ChooseChallenge({"Basic realm=\"a\rb\""}));
  // Printable values are kept, quotes included, and echoed as quoted-strings.
  auto c = ChooseChallenge({"Digest realm=\"a \\\"b\\\\\", nonce=\"n\u00e9\", opaque=\"o\""});
  ASSERT_TRUE(c);
  // The C++ literal holds two escapes, \" and \\, and splitItems removes one backslash from each.
  EXPECT_EQ(c->Realm, "a \"b\\");
  Authenticator auth("u\"x", "p", *c, [] { return std::string("c"); });
  std::string h = auth.Authorization("DESCRIBE", "rtsp://h/x");
  // The escapes are back in the header, and the user name gets its own. The accented letter passes
  // because only bytes below 0x20 and 0x7f are refused.
  EXPECT_NE(h.find("username=\"u\\\"x\", realm=\"a \\\"b\\\\\", nonce=\"n\u00e9\""),
            std::string::npos)
      << h;
  EXPECT_NE(h.find(", opaque=\"o\""), std::string::npos) << h;
}

TEST(Authenticator, Basic) {
  Challenge c;
  c.Scheme = AuthScheme::Basic;
  // The pair is joined by a colon before encoding; the method and uri passed below play no part in
  // a Basic value.
  Authenticator a("Aladdin", "open sesame", c);
  // RFC 7617 section 2.
  EXPECT_EQ(a.Authorization("DESCRIBE", "rtsp://h/"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

// Uses the inputs of the RFC7616MD5 row, so the same response must appear. Comparing the full
// string also pins the order and quoting of the parameters.
TEST(Authenticator, DigestCountsNonces) {
  Challenge c;
  c.Scheme = AuthScheme::Digest;
  c.Realm = "http-auth@example.org";
  c.Nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
  c.Opaque = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";
  c.QopAuth = true;
  Authenticator a("Mufasa", "Circle of Life", c,
                  [] { return std::string("f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ"); });
  std::string first = a.Authorization("GET", "/dir/index.html");
  EXPECT_EQ(first,
            "Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
            "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", uri=\"/dir/index.html\", "
            "response=\"8ca523f5e9506fed4657c9700eebdbec\", qop=auth, nc=00000001, "
            "cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", algorithm=MD5, "
            "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"");
  // The second call on the same object must advance the count, which also changes the response;
  // only the count is checked.
  EXPECT_NE(a.Authorization("GET", "/dir/index.html").find("nc=00000002"), std::string::npos);
}

// QopAuth stays false, which selects the short hash. No cnonce source is given, and none is
// needed, as this form never asks for one.
TEST(Authenticator, DigestWithoutQop) {
  Challenge c;
  c.Scheme = AuthScheme::Digest;
  c.Realm = "testrealm@host.com";
  c.Nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
  Authenticator a("Mufasa", "CircleOfLife", c);
  std::string v = a.Authorization("GET", "/dir/index.html");
  // RFC 2069 section 2.4 example: MD5(HA1:nonce:HA2), no nc or cnonce.
  EXPECT_NE(v.find("response=\"1949323746fe6a43ef61f9606e7febea\""), std::string::npos) << v;
  EXPECT_EQ(v.find("cnonce"), std::string::npos);
}

}  // namespace
}  // namespace rtsp
