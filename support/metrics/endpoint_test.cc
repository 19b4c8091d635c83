/*
 * Exercises the metrics endpoint over real loopback connections, and the Accept-Encoding parser
 * directly. The fixture registers one gauge, listens on a port the system picks and runs Serve in
 * a thread, so each fixture test can scrape at once and compare headers and body. Tests outside
 * the fixture cover stopping before serving and reusing a port, where no Serve thread is wanted.
 */
#include "support/metrics/endpoint.h"

#include <zlib.h>

#include <thread>

#include <gtest/gtest.h>

#include "support/metrics/gauge.h"
#include "support/metrics/metrics_testing.h"
#include "support/metrics/text_format.h"

namespace support::metrics {
namespace {

using test::HttpAnswer;

HttpAnswer request(int port, const std::string& method, const std::string& path,
                   const std::string& extra_headers = "") {
  return test::HttpRequest(port, method, path, extra_headers);
}

std::string gunzip(const std::string& data) {
  z_stream z{};
  // 15 + 16 makes zlib accept the gzip wrapper only, so a body in the zlib format would fail here.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char buf[4096];
  int rc = Z_OK;
  // Each pass adds only the bytes inflate produced, which is fewer than 4096 on a short pass.
  // Truncated input ends the loop with a code other than Z_STREAM_END, and the check below reports
  // it.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

// An endpoint on a free port with its Serve running in a task, stopped at the end.
class RunningEndpoint : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registry_.Register(gauge_));
    auto e = Endpoint::Listen(registry_, 0);
    ASSERT_TRUE(e) << e.error().Text();
    endpoint_ = std::move(*e);
    server_ = std::jthread([this] { served_ = endpoint_->Serve(); });
  }
  void TearDown() override {
    // A failed SetUp leaves endpoint_ null and the thread unstarted, and joining such a thread
    // would throw.
    if (!endpoint_) return;
    endpoint_->Stop();
    // The join must come before served_ is read, because the thread writes it when Serve returns.
    server_.join();
    EXPECT_TRUE(served_) << served_.error().Text();
  }
  int port() const { return endpoint_->Port(); }

  // The backslash and line feed in the help text are there to exercise escaping. The gauge is
  // declared before the registry, and the registry before the endpoint, so that each outlives its
  // user on destruction.
  Gauge gauge_{"sessions_running", "Sessions running \\ now.\nSecond line."};
  Registry registry_;
  std::unique_ptr<Endpoint> endpoint_;
  std::jthread server_;
  Status served_;
};

TEST_F(RunningEndpoint, MetricsInTextFormat) {
  gauge_.Set(2);
  HttpAnswer a = request(port(), "GET", "/metrics");
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Headers["content-type"], kTextContentType);
  // Header names are stored in lower case. contains is used for absence because operator[] would
  // insert an empty entry.
  EXPECT_FALSE(a.Headers.contains("content-encoding"));
  EXPECT_EQ(a.Body,
            "# HELP sessions_running Sessions running \\\\ now.\\nSecond line.\n"
            "# TYPE sessions_running gauge\n"
            "sessions_running 2\n");
  EXPECT_EQ(a.Headers["content-length"], std::to_string(a.Body.size()));
}

TEST_F(RunningEndpoint, GaugeMovesBetweenScrapes) {
  auto scraped = [&] { return request(port(), "GET", "/metrics").Body; };
  // The leading line feed ties the match to the start of a line, past the HELP and TYPE lines, and
  // the trailing one stops 0 from matching a longer number.
  EXPECT_NE(scraped().find("\nsessions_running 0\n"), std::string::npos);
  gauge_.Inc();
  gauge_.Inc();
  EXPECT_NE(scraped().find("\nsessions_running 2\n"), std::string::npos);
  gauge_.Dec();
  EXPECT_NE(scraped().find("\nsessions_running 1\n"), std::string::npos);
}

TEST_F(RunningEndpoint, GzipOnlyWhenAccepted) {
  struct Case {
    const char* Accept;
    bool Gzip;
  };
  const Case cases[] = {
      {"gzip", true},      {"deflate, gzip;q=0.5", true}, {"GZIP", true},      {"*", true},
      {"gzip;q=0", false}, {"gzip;q=0.0, *", false},      {"identity", false}, {"br", false},
      {"deflate", false},
  };
  // The gauge isn't moved in this test, so one uncompressed scrape serves as the reference for
  // every case.
  const std::string plain = request(port(), "GET", "/metrics").Body;
  ASSERT_FALSE(plain.empty());
  for (const Case& c : cases) {
    HttpAnswer a =
        request(port(), "GET", "/metrics", std::string("Accept-Encoding: ") + c.Accept + "\r\n");
    EXPECT_EQ(a.Status, 200) << c.Accept;
    EXPECT_EQ(a.Headers["content-type"], kTextContentType) << c.Accept;
    if (c.Gzip) {
      EXPECT_EQ(a.Headers["content-encoding"], "gzip") << c.Accept;
      EXPECT_EQ(gunzip(a.Body), plain) << c.Accept;
    } else {
      EXPECT_FALSE(a.Headers.contains("content-encoding")) << c.Accept;
      EXPECT_EQ(a.Body, plain) << c.Accept;
    }
  }
}

TEST_F(RunningEndpoint, EveryOtherPathIsNotFound) {
  struct Case {
    const char* Method;
    const char* Path;
    const char* Headers;
  };
  // The route matches the exact, case-sensitive path, so a trailing slash, an extra letter or a
  // capital M all miss it.
  const Case cases[] = {
      {"GET", "/", ""},
      {"GET", "/metrics/", ""},
      {"GET", "/metricsx", ""},
      {"GET", "/Metrics", ""},
      {"POST", "/other", ""},
      {"GET", "/nothing", "Accept-Encoding: gzip, br\r\n"},  // never compressed
      {"GET", "/part", "Range: bytes=0-3\r\n"},              // never cut
  };
  for (const Case& c : cases) {
    HttpAnswer a = request(port(), c.Method, c.Path, c.Headers);
    EXPECT_EQ(a.Status, 404) << c.Path;
    EXPECT_EQ(a.Body, "404 page not found\n") << c.Path;
    EXPECT_EQ(a.Headers["content-type"], "text/plain; charset=utf-8") << c.Path;
    EXPECT_FALSE(a.Headers.contains("content-encoding")) << c.Path;
  }
  // A query is not part of the path.
  EXPECT_EQ(request(port(), "GET", "/metrics?x=1").Status, 200);
}

TEST_F(RunningEndpoint, TakenPortIsAnError) {
  Registry other;
  // The fixture's endpoint still holds the port, so this bind must fail inside Listen and come
  // back as an error value.
  auto second = Endpoint::Listen(other, port());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(),
            "listen tcp :" + std::to_string(port()) + ": bind: address already in use");
  // The first endpoint still answers.
  EXPECT_EQ(request(port(), "GET", "/metrics").Status, 200);
}

TEST(Endpoint, StopBeforeServeEndsServeAtOnce) {
  Registry r;
  auto e = Endpoint::Listen(r, 0);
  ASSERT_TRUE(e) << e.error().Text();
  (*e)->Stop();
  // Runs on the same thread as Stop, so the test would hang if the earlier Stop were forgotten.
  EXPECT_TRUE((*e)->Serve());
}

TEST(Endpoint, PortIsFreeAgainAfterTheEndpointIsGone) {
  Registry r;
  int port = 0;
  {
    // Leaving this block destroys the endpoint without Serve ever having run, which must be enough
    // to release the port for the second Listen.
    auto e = Endpoint::Listen(r, 0);
    ASSERT_TRUE(e) << e.error().Text();
    port = (*e)->Port();
  }
  auto again = Endpoint::Listen(r, port);
  EXPECT_TRUE(again) << again.error().Text();
}

TEST(AcceptsGzip, Values) {
  struct Case {
    const char* Value;
    bool Accepted;
  };
  // The cases cover blanks around the coding, x-gzip as a different name, and precedence: "*,
  // gzip;q=0" is refused although * accepts, while "identity, *;q=0.1" is accepted through *
  // alone.
  const Case cases[] = {
      {"", false},
      {"gzip", true},
      {" gzip ", true},
      {"x-gzip", false},
      {"gzip;q=1", true},
      {"gzip; q=0.001", true},
      {"gzip;q=0.000", false},
      {"*;q=0", false},
      {"identity, *;q=0.1", true},
      {"*, gzip;q=0", false},
      {"compress, gzip", true},
  };
  for (const Case& c : cases) EXPECT_EQ(AcceptsGzip(c.Value), c.Accepted) << c.Value;
}

}  // namespace
}  // namespace support::metrics
