// The client against the scripted fake server: faults that real servers do not show on demand.
#include "media/rtsp/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "media/rtsp/auth.h"
#include "tests/support/fake_rtsp_server.h"

namespace rtsp {
namespace {

using namespace std::chrono_literals;
using tests::FakeReply;
using tests::FakeRTSPServer;
using tests::Respond;
using tests::StandardCamera;

// Packets seen by a handler, with their presentation times.
struct Sink {
  // Guards Got. Handlers fill it from whatever thread the client delivers on, so the tests hold Mu
  // while they look at Got and let go of it before anything that waits for more packets.
  std::mutex Mu;
  std::condition_variable Cv;
  // Sequence number and presentation time in the order of delivery, so a test can check the order
  // as well as the contents. The time is empty when the client has none for the packet.
  std::vector<std::pair<uint16_t, std::optional<int64_t>>> Got;

  // The time is asked of the client before Mu is taken, so no call into the client is made with
  // the sink's lock held.
  PacketHandler Handler(Client& c) {
    return [this, &c](const Media& m, const Format&, const RTPPacket& p) {
      auto pts = c.PacketPTS(m, p);
      std::lock_guard lock(Mu);
      Got.emplace_back(p.SequenceNumber, pts);
      Cv.notify_all();
    };
  }
  // Counts from the start of the test, not from this call: packets that came earlier satisfy it at
  // once. Returns false when fewer than n are there at the end of the timeout; more than n also
  // counts as success, so tests that want an exact number check the size themselves.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(Mu);
    return Cv.wait_for(lock, timeout, [&] { return Got.size() >= n; });
  }
};

// A failed start is recorded here but cannot stop the caller, since the ASSERT macros need a
// function returning void. The null result is what each test checks with its own
// ASSERT_TRUE(server).
std::unique_ptr<FakeRTSPServer> startServer(FakeRTSPServer::Script script) {
  auto s = FakeRTSPServer::Start(std::move(script));
  // The streamed part is evaluated just on failure, so error() is not called on a result that
  // holds a server.
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

// With ORV_CLIENT_LOOP set, every client reads on one shared event loop, as the writer's do.
support::event::Loop* sharedLoop() {
  if (std::getenv("ORV_CLIENT_LOOP") == nullptr) return nullptr;
  // Built at the first call that finds the variable set and kept until the process exits, so it
  // outlives the clients of the single tests.
  static support::event::Loop loop;
  return &loop;
}

// The settings the tests start from. The 2 s time-outs keep a test with a silent server short: a
// DESCRIBE that gets no answer fails after that time instead of hanging the run. The transport is
// left unset, so a test that needs a certain one sets it on its copy.
ClientSettings quick() {
  ClientSettings s;
  s.Loop = sharedLoop();
  s.UserAgent = "ORV";
  s.ReadTimeout = 2s;
  s.WriteTimeout = 2s;
  return s;
}

// Start, DESCRIBE, SETUP of the only media.
// The description outlives the client: members go in reverse order.
struct Started {
  // Empty when DESCRIBE failed. Tests assert on this one, as the function that fills it can just
  // record failures, not end the test.
  std::optional<DescribeResult> D;
  // The type is written with its namespace because the member has the same name; unqualified, the
  // name would change its meaning inside the struct.
  std::unique_ptr<rtsp::Client> Client;
};

// Failures are recorded with EXPECT and the function goes on or returns what it has. A failed
// DESCRIBE leaves D empty; a failed SETUP still returns D filled, with the failure already on
// record.
Started startAndSetup(FakeRTSPServer& server, ClientSettings settings,
                      std::string path = "/stream") {
  Started s;
  s.Client = std::make_unique<Client>(std::move(settings));
  auto u = ParseURL(server.URL(path));
  EXPECT_TRUE(u);
  EXPECT_TRUE(s.Client->Start(u->Scheme, u->HostPort()));
  auto d = s.Client->Describe(*u);
  EXPECT_TRUE(d) << d.error().Text();
  // Without a description there is no media to set up, and the next line would move from a result
  // that holds an error.
  if (!d) return s;
  s.D = std::move(*d);
  // The base URL and the media are taken from s.D, not from d, which was moved from just above.
  // With an empty list of medias at(0) throws, which GoogleTest reports as a failure, where an
  // index would read out of bounds.
  auto st = s.Client->Setup(s.D->Desc.BaseURL, s.D->Desc.Medias.at(0));
  EXPECT_TRUE(st) << st.error().Text();
  return s;
}

// One small packet of payload type 96 from source 0x1234. The source is the one packetThenBye and
// the sender report refer to, so changing it here breaks the tests that end or report on the
// stream.
std::vector<uint8_t> rtp(uint16_t seq, uint32_t ts) {
  const uint8_t payload[] = {0x65, 0x88, 0x84};
  return tests::MakeRTP(96, seq, ts, 0x1234, true, payload);
}

// The port the client listens on for RTP, read from its own SETUP request. A missing header, one
// that does not parse, or one without client ports (as with interleaved TCP) gives 0, which
// callers can test for as no datagram can be sent there.
uint16_t clientRTPPort(const Request& setup) {
  auto t = ParseTransportHeader(setup.Header.Get("Transport").value_or(""));
  return t && t->ClientPorts ? t->ClientPorts->first : 0;
}

TEST(Client, DescribeNotFound) {
  // Just DESCRIBE is refused; the OPTIONS before it gets the normal answer, so the 404 can come
  // from nowhere else.
  auto server = startServer([](const Request& r) {
    if (r.Method == "DESCRIBE") return Respond(r, 404, "Not Found");
    return StandardCamera(r);
  });
  ASSERT_TRUE(server);
  Client c(quick());
  auto u = ParseURL(server->URL("/video-2"));
  ASSERT_TRUE(c.Start(u->Scheme, u->HostPort()));
  auto d = c.Describe(*u);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "bad status code: 404 (Not Found)");
  // The status travels in the error beside its text, so callers need not parse the message to tell
  // a 404 from a 401.
  EXPECT_EQ(StatusCodeOf(d.error()), 404);
  // OPTIONS went first on the new connection, with the configured User-Agent.
  auto reqs = server->Requests();
  // An ASSERT, because the lines below index the first two requests.
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Method, "OPTIONS");
  EXPECT_EQ(reqs[0].Header.Get("User-Agent"), "ORV");
  EXPECT_EQ(reqs[1].Method, "DESCRIBE");
  EXPECT_EQ(reqs[1].Header.Get("Accept"), "application/sdp");
}

// A server that wants Digest credentials and checks the response value.
FakeReply digestServer(const Request& r, const std::string& password) {
  // The nonce is the same for every request, so the client may go on using it and just raise its
  // count nc. The count itself is not checked here, it merely goes into the digest.
  const std::string realm = "cam", nonce = "abc123";
  auto auth = r.Header.Get("Authorization");
  bool ok = false;
  if (auth && auth->starts_with("Digest ")) {
    // Value of one parameter of the header, empty when it is absent. A quoted value runs to its
    // closing quote: for "abc123" with its quotes that quote is at index 7, so 7 - 1 = 6
    // characters from index 1 are taken. An unquoted one, such as nc, runs to the next comma or to
    // the end of the header.
    auto field = [&](std::string key) -> std::string {
      auto at = auth->find(key + "=");
      if (at == std::string_view::npos) return {};
      std::string_view v = auth->substr(at + key.size() + 1);
      if (v.starts_with("\"")) return std::string(v.substr(1, v.find('"', 1) - 1));
      return std::string(v.substr(0, v.find(',')));
    };
    // The expected digest is computed with the server's own user, realm, nonce and password and
    // with the method really received; uri, nc, cnonce and qop come from the client. The digest
    // covers the uri field, so that field must also equal the request's URI, or a digest made for
    // another address would pass.
    ok = field("response") == DigestResponse(DigestAlgorithm::MD5, "admin", realm, password,
                                             r.Method, field("uri"), nonce, field("nc"),
                                             field("cnonce"), field("qop")) &&
         field("uri") == r.URI;
  }
  // Applies to every method, OPTIONS and SETUP included. A missing header, another scheme and a
  // wrong password all end here with the same challenge.
  if (!ok) {
    return Respond(r, 401, "Unauthorized",
                   {"WWW-Authenticate: Digest realm=\"" + realm + "\", nonce=\"" + nonce +
                    "\", qop=\"auth\""});
  }
  return StandardCamera(r);
}

struct AuthCase {
  const char* Name;
  const char* Password;
  // Whether DESCRIBE is to succeed with Password; the server's own is "right".
  bool Ok;
};

// GoogleTest finds this by its name and argument types and uses it in failure messages; without it
// the parameter would be printed as raw bytes.
void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.Name; }

class ClientAuth : public testing::TestWithParam<AuthCase> {};

TEST_P(ClientAuth, UnauthorizedThenCredentials) {
  auto server = startServer([](const Request& r) { return digestServer(r, "right"); });
  ASSERT_TRUE(server);
  Client c(quick());
  std::string url = server->URL();
  // Index 7 is just behind the scheme and its two slashes (4 letters, a colon, 2 slashes), so user
  // and password land in front of the host.
  url.insert(7, std::string("admin:") + GetParam().Password + "@");
  auto u = ParseURL(url);
  ASSERT_TRUE(c.Start(u->Scheme, u->HostPort()));
  auto d = c.Describe(*u);
  // The message picks its text by d, because this check can also fail with d holding a
  // description: a wrong password that was let in has no error to print.
  ASSERT_EQ(d.has_value(), GetParam().Ok) << (d ? "" : d.error().Text());
  if (!d) {
    // A wrong password must come back as the server's 401. The client may not go on answering the
    // same challenge, or this DESCRIBE would not return.
    EXPECT_EQ(StatusCodeOf(d.error()), 401);
    return;
  }
  ASSERT_TRUE(c.Setup(d->Desc.BaseURL, d->Desc.Medias[0]));
  auto setup = server->WaitForRequest("SETUP", 2s);
  ASSERT_TRUE(setup);
  // The password never goes on the wire, only the digest.
  EXPECT_EQ(setup->URI.find("right"), std::string::npos);
  // SETUP is the third request to use the nonce, and nc counts these uses in eight hex digits. A
  // client that started again at 1 for each request, or dropped the nonce between them, would show
  // another number.
  EXPECT_NE(setup->Header.Get("Authorization")->find("nc=00000003"), std::string::npos)
      << *setup->Header.Get("Authorization");
}

INSTANTIATE_TEST_SUITE_P(Passwords, ClientAuth,
                         testing::Values(AuthCase{"Right", "right", true},
                                         AuthCase{"Wrong", "wrong", false}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Three DESCRIBEs are expected: without credentials, answered with the nonce "first"; with
// "first", answered with "second" and stale=true; with "second", answered normally. A client that
// took the second 401 for a wrong password would give up after two.
TEST(Client, StaleNonceIsRenewed) {
  int describes = 0;
  auto server = startServer([&](const Request& r) {
    auto auth = r.Header.Get("Authorization");
    bool fresh = auth && auth->find("nonce=\"second\"") != std::string_view::npos;
    // The count is raised for every DESCRIBE, before fresh is looked at, so the successful third
    // one is counted too. From the fourth on the server would answer normally, and the check of
    // the count would show the extra request.
    if (r.Method == "DESCRIBE" && ++describes <= 3 && !fresh) {
      // First without credentials, then with the first nonce, which has gone stale.
      return Respond(r, 401, "Unauthorized",
                     {std::string("WWW-Authenticate: Digest realm=\"cam\", nonce=\"") +
                      (describes == 1 ? "first" : "second") + "\", qop=\"auth\"" +
                      (describes == 1 ? "" : ", stale=true")});
    }
    return StandardCamera(r);
  });
  ASSERT_TRUE(server);
  std::string url = server->URL();
  url.insert(7, "admin:pw@");
  auto u = ParseURL(url);
  Client c(quick());
  ASSERT_TRUE(c.Start(u->Scheme, u->HostPort()));
  auto d = c.Describe(*u);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(describes, 3);
}

TEST(Client, ResponseWithAnotherCSeqIsIgnored) {
  auto server = startServer([](const Request& r) {
    if (r.Method != "DESCRIBE") return StandardCamera(r);
    // A late answer to something else first, then the real one.
    FakeReply stray = Respond(r, 500, "Internal Server Error");
    auto at = stray.Bytes.find("CSeq: ");
    // Six is the length of "CSeq: ", so the digit goes in front of the number: 2 becomes 92, which
    // belongs to no request sent on this connection.
    stray.Bytes.insert(at + 6, "9");
    FakeReply real = StandardCamera(r);
    // Both answers leave in one block and the connection stays open. The client must step over the
    // first and find the second in the bytes already received; taking the first would make
    // DESCRIBE fail with the 500.
    return FakeReply{stray.Bytes + real.Bytes, false};
  });
  ASSERT_TRUE(server);
  Client c(quick());
  auto u = ParseURL(server->URL());
  ASSERT_TRUE(c.Start(u->Scheme, u->HostPort()));
  auto d = c.Describe(*u);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->Raw.StatusCode, 200);
}

TEST(Client, SetupAllStopsAtTheFirstFailure) {
  // Three medias with their own control each, so that one refusal in the middle shows both what
  // came before it and what was left out after it.
  const std::string sdp =
      "v=0\r\ns=-\r\nt=0 0\r\n"
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n"
      "m=audio 0 RTP/AVP 0\r\na=control:trackID=2\r\n"
      "m=application 0 RTP/AVP 107\r\na=rtpmap:107 vnd.onvif.metadata/90000\r\n"
      "a=control:trackID=3\r\n";
  auto server = startServer([&](const Request& r) {
    if (r.Method == "DESCRIBE") {
      // The base ends in a slash so that the relative controls go below it: stream and trackID=1
      // give stream/trackID=1, not a replacement of the last part.
      return Respond(r, 200, "OK", {"Content-Base: " + r.URI + "/"}, sdp);
    }
    if (r.Method == "SETUP" && r.URI.ends_with("trackID=2")) return Respond(r, 404, "Not Found");
    return StandardCamera(r);
  });
  ASSERT_TRUE(server);
  ClientSettings settings = quick();
  settings.Transport = Transport::TCP;
  Client c(settings);
  auto u = ParseURL(server->URL());
  ASSERT_TRUE(c.Start(u->Scheme, u->HostPort()));
  auto d = c.Describe(*u);
  ASSERT_TRUE(d) << d.error().Text();
  // Makes sure all three medias were understood. With the third missing from the description, its
  // missing SETUP further down would prove nothing.
  ASSERT_EQ(d->Desc.Medias.size(), 3u);
  auto st = c.SetupAll(d->Desc.BaseURL, d->Desc.Medias);
  ASSERT_FALSE(st);
  EXPECT_EQ(StatusCodeOf(st.error()), 404);
  // The addresses asked for, in order: the second is the refused one, and trackID=3 must not
  // appear.
  std::vector<std::string> setups;
  for (const auto& r : server->Requests()) {
    if (r.Method == "SETUP") setups.push_back(r.URI);
  }
  EXPECT_EQ(setups,
            (std::vector<std::string>{server->URL() + "/trackID=1", server->URL() + "/trackID=2"}));
}

TEST(Client, PlayGoesToTheSessionLevelControl) {
  // Filled in after the server has started, as its address is not known before. The script holds a
  // reference and reads the value when DESCRIBE comes, which is after the assignment because the
  // client connects later.
  std::string aggregate;
  auto server = startServer([&](const Request& r) {
    if (r.Method == "DESCRIBE") {
      return Respond(
          r, 200, "OK", {"Content-Base: " + r.URI + "/"},
          "v=0\r\ns=-\r\na=control:" + aggregate + "\r\n" +
              "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n");
    }
    return StandardCamera(r);
  });
  ASSERT_TRUE(server);
  aggregate = server->URL("/aggregate");
  ClientSettings settings = quick();
  settings.Transport = Transport::TCP;
  Started s = startAndSetup(*server, settings);
  ASSERT_TRUE(s.D);
  ASSERT_TRUE(s.Client->Play());
  auto play = server->WaitForRequest("PLAY", 1s);
  ASSERT_TRUE(play);
  // PLAY is for the whole session, so it goes to the control given above the first media line,
  // even though that lies outside the Content-Base.
  EXPECT_EQ(play->URI, aggregate);
  // SETUP was sent before PLAY; it is found among the requests the server has already recorded.
  // Its address shows that the session-level control does not replace the base for the media's
  // relative one.
  auto setup = server->WaitForRequest("SETUP", 1s);
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->URI, server->URL() + "/trackID=1");
}

TEST(Client, RedirectIsFollowed) {
  // Set once the server is running and its address known; the script reads it by reference when
  // the DESCRIBE arrives.
  std::string target;
  auto server = startServer([&](const Request& r) {
    if (r.Method == "DESCRIBE" && r.URI.ends_with("/old")) {
      return Respond(r, 302, "Moved Temporarily", {"Location: " + target});
    }
    return StandardCamera(r);
  });
  ASSERT_TRUE(server);
  target = server->URL("/new");
  Client c(quick());
  auto u = ParseURL(server->URL("/old"));
  ASSERT_TRUE(c.Start(u->Scheme, u->HostPort()));
  auto d = c.Describe(*u);
  ASSERT_TRUE(d) << d.error().Text();
  // The base must come from the answer to the second DESCRIBE. Kept from the address first asked
  // for, it would send every later SETUP to the old path.
  EXPECT_EQ(d->Desc.BaseURL.Path, "/new/");
}

// Start and DESCRIBE of path on server as user admin with password pw.
support::Result<DescribeResult> describeAsAdmin(Client& c, const FakeRTSPServer& server,
                                                std::string_view path) {
  // Every failure is handed back as a result instead of being asserted, so that a test which
  // expects the DESCRIBE to fail can look at the error.
  std::string url = server.URL(path);
  url.insert(7, "admin:pw@");
  auto u = ParseURL(url);
  if (!u) return support::Fail(u.error());
  if (auto st = c.Start(u->Scheme, u->HostPort()); !st) return support::Fail(st.error());
  return c.Describe(*u);
}

// Credentials go only to the scheme, host and port they came with: a redirect to another
// server gets no Authorization, and its 401 fails the DESCRIBE with a clear error.
TEST(Client, RedirectElsewhereGetsNoCredentials) {
  // Asks for Basic, under which an answer would carry the password in a form anyone can decode.
  // That is the case where passing credentials on would cost most.
  auto other = startServer([](const Request& r) {
    if (r.Method == "DESCRIBE") {
      return Respond(r, 401, "Unauthorized", {"WWW-Authenticate: Basic realm=\"other\""});
    }
    return StandardCamera(r);
  });
  ASSERT_TRUE(other);
  std::string elsewhere = other->URL("/new");
  // The redirect is given without a challenge, and any other DESCRIBE here needs the digest. The
  // URL holds user and password from the start, so the client has them at hand when it follows the
  // Location.
  auto camera = startServer([&](const Request& r) {
    if (r.Method == "DESCRIBE" && r.URI.ends_with("/old")) {
      return Respond(r, 302, "Moved Temporarily", {"Location: " + elsewhere});
    }
    if (r.Method == "DESCRIBE") return digestServer(r, "pw");
    return StandardCamera(r);
  });
  ASSERT_TRUE(camera);
  Client c(quick());
  auto d = describeAsAdmin(c, *camera, "/old");
  ASSERT_FALSE(d);
  EXPECT_EQ(StatusCodeOf(d.error()), 401);
  // The code alone would look like a wrong password for the camera; the text has to say that the
  // refusal came from where the redirect led. The password itself must stay out of it.
  EXPECT_NE(d.error().Text().find("after a redirect"), std::string::npos) << d.error().Text();
  EXPECT_EQ(d.error().Text().find("pw"), std::string::npos) << d.error().Text();
  // Looks at every request the second server got, OPTIONS too, and also at the URI, since user and
  // password could leak there without any Authorization header.
  for (const auto& r : other->Requests()) {
    EXPECT_FALSE(r.Header.Get("Authorization")) << r.Method;
    EXPECT_EQ(r.URI.find("admin"), std::string::npos) << r.URI;
  }
  // Without a request at the second server the loop above would check nothing and pass.
  EXPECT_FALSE(other->Requests().empty());
}

TEST(Client, RedirectOnTheSameServerKeepsCredentials) {
  std::string target;
  auto camera = startServer([&](const Request& r) {
    // The redirect comes before the digest check, so credentials are first needed for a DESCRIBE
    // of the new path. digestServer compares the uri field with the request, so a digest still
    // made for the old path would be refused.
    if (r.Method == "DESCRIBE" && r.URI.ends_with("/old")) {
      return Respond(r, 302, "Moved Temporarily", {"Location: " + target});
    }
    return digestServer(r, "pw");
  });
  ASSERT_TRUE(camera);
  target = camera->URL("/new");
  Client c(quick());
  auto d = describeAsAdmin(c, *camera, "/old");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->Desc.BaseURL.Path, "/new/");
}

// Set up over TCP and playing into sink; client is null when that failed.
Started playOverTCP(FakeRTSPServer& server, Sink& sink) {
  ClientSettings settings = quick();
  settings.Transport = Transport::TCP;
  Started s = startAndSetup(server, settings);
  // The order matters: without D there is nothing to play, and the handler is registered before
  // PLAY so that packets sent right behind the answer are not missed. The handler refers to the
  // client object on the heap, whose address stays the same when s is moved to the caller.
  if (!s.D || !s.Client->OnPacketRTPAny(sink.Handler(*s.Client)) || !s.Client->Play()) {
    ADD_FAILURE() << "not playing";
    // The null client tells the caller of any failure, as D may well be filled at this point.
    s.Client.reset();
  }
  return s;
}

// An encoder restart (new SSRC, timestamps from elsewhere) and a step of the timestamps keep
// the times going up by one frame at each change.
TEST(Client, StreamChangesKeepTimesIncreasing) {
  auto server = startServer([](const Request& r) { return StandardCamera(r); });
  ASSERT_TRUE(server);
  Sink sink;
  Started s = playOverTCP(*server, sink);
  ASSERT_TRUE(s.Client);
  const uint8_t payload[] = {0x41, 0x9a};
  struct Sent {
    uint16_t Seq;
    uint32_t Ts;
    uint32_t Ssrc;
  };
  // The sequence numbers go on without a gap through both changes, so no packet counts as lost or
  // late and the source and the timestamps alone show that something happened.
  const Sent sent[] = {{1, 1000, 0x1234},
                       {2, 4600, 0x1234},
                       {3, 0xa0000000, 0x5678},  // restart: another source, far timestamps
                       {4, 0xa0000e10, 0x5678},
                       {5, 0x20000000, 0x5678}};  // step back
  // All five go out in one write, so the client meets the changes inside a single run of packets,
  // with no pause to hint at a restart.
  std::string bytes;
  for (const Sent& p : sent) {
    bytes += tests::Interleaved(0, tests::MakeRTP(96, p.Seq, p.Ts, p.Ssrc, true, payload));
  }
  ASSERT_TRUE(server->Send(bytes));
  ASSERT_TRUE(sink.WaitFor(5, 2s));
  std::lock_guard lock(sink.Mu);
  std::vector<std::optional<int64_t>> times;
  for (const auto& g : sink.Got) times.push_back(g.second);
  // 4600 - 1000 = 3600 is the first step. The restart has no usable difference, so the last step
  // is repeated: 3600 + 3600 = 7200. Within the new source 0xe10 = 3600 gives 10800, and the step
  // back again adds 3600, giving 14400.
  EXPECT_EQ(times, (std::vector<std::optional<int64_t>>{0, 3600, 7200, 10800, 14400}));
}

// Packets that precede the play's first sequence number of the RTP-Info header (a server playing
// out what it had since SETUP) are not delivered, across a wrap of the numbers too; without the
// header nothing is held back. The frames follow the answer in the same write.
TEST(Client, PacketsBeforeTheRTPInfoSequenceAreDropped) {
  // Numbers are compared modulo 65536: 65535 lies 3 before 2, not far after it, so it is dropped.
  // In "later packets only" the 9 is kept although it is below 10, because the filter is over once
  // the first packet of the play has come; from then on 9 is just a late packet.
  struct Case {
    const char* Name;
    std::string RTPInfo;  // empty: none
    std::vector<uint16_t> Sent, Want;
  } cases[] = {
      {"by address",
       "RTP-Info: url=rtsp://x/stream/trackID=1;seq=100;rtptime=0",
       {97, 98, 99, 100, 101},
       {100, 101}},
      {"across the wrap", "RTP-Info: url=trackID=1;seq=2", {65534, 65535, 0, 1, 2, 3}, {2, 3}},
      {"later packets only", "RTP-Info: url=trackID=1;seq=10", {10, 11, 9, 12}, {10, 11, 9, 12}},
      {"no header", "", {97, 98}, {97, 98}},
  };
  // Each case gets its own server, client and sink, so no sequence state carries over from one to
  // the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string frames;
    for (size_t i = 0; i < c.Sent.size(); ++i) {
      frames += tests::Interleaved(0, rtp(c.Sent[i], static_cast<uint32_t>(3000 * i)));
    }
    auto server = startServer([&](const Request& r) {
      if (r.Method != "PLAY") return StandardCamera(r);
      std::vector<std::string> headers = {"Session: 12345678"};
      if (!c.RTPInfo.empty()) headers.push_back(c.RTPInfo);
      FakeReply reply = Respond(r, 200, "OK", headers);
      // The client must have taken the sequence number from the answer before it looks at the very
      // next bytes, which may already be in its buffer.
      reply.Bytes += frames;
      return reply;
    });
    ASSERT_TRUE(server);
    Sink sink;
    Started s = playOverTCP(*server, sink);
    ASSERT_TRUE(s.Client);
    // The result is not checked: if packets are missing, the comparison of the lists below says
    // which.
    sink.WaitFor(c.Want.size(), 2s);
    std::this_thread::sleep_for(50ms);  // nothing more comes
    std::lock_guard lock(sink.Mu);
    std::vector<uint16_t> got;
    for (const auto& g : sink.Got) got.push_back(g.first);
    EXPECT_EQ(got, c.Want);
  }
}

TEST(Client, UnsupportedTransportThenTCP) {
  auto server = startServer([](const Request& r) {
    // Refuses each SETUP that offers UDP ports and lets an interleaved one through. The settings
    // name no transport, so the client is free to try the other after the 461.
    if (r.Method == "SETUP" &&
        r.Header.Get("Transport")->find("client_port") != std::string_view::npos) {
      return Respond(r, 461, "Unsupported Transport");
    }
    return StandardCamera(r);
  });
  ASSERT_TRUE(server);
  Started s = startAndSetup(*server, quick());
  ASSERT_TRUE(s.D);
  EXPECT_EQ(s.Client->CurrentTransport(), Transport::TCP);
  Sink sink;
  ASSERT_TRUE(s.Client->OnPacketRTP(s.D->Desc.Medias[0], *s.D->Desc.Medias[0].Formats[0],
                                    sink.Handler(*s.Client)));
  ASSERT_TRUE(s.Client->Play());
  for (uint16_t i = 0; i < 3; ++i) {
    // Timestamps 5000, 8000 and 11000: the first does not start at zero, so the check below can
    // tell a time counted from the first packet from a raw timestamp.
    ASSERT_TRUE(server->Send(tests::Interleaved(0, rtp(100 + i, 5000 + 3000 * i))));
  }
  ASSERT_TRUE(sink.WaitFor(3, 2s));
  std::lock_guard lock(sink.Mu);
  EXPECT_EQ(sink.Got[0], (std::pair<uint16_t, std::optional<int64_t>>{100, 0}));
  // 11000 - 5000 = 6000.
  EXPECT_EQ(sink.Got[2], (std::pair<uint16_t, std::optional<int64_t>>{102, 6000}));
}

TEST(Client, UDPSilenceSwitchesToTCP) {
  auto server = startServer([](const Request& r) { return StandardCamera(r); });
  ASSERT_TRUE(server);
  ClientSettings settings = quick();
  // Well below the 2 s read time-out of quick(), so the switch to TCP is due before the silence
  // could count as the end of the stream.
  settings.UDPSilenceTimeout = 300ms;
  Started s = startAndSetup(*server, settings);
  ASSERT_TRUE(s.D);
  EXPECT_EQ(s.Client->CurrentTransport(), Transport::UDP);
  Sink sink;
  // Registered once, before the switch. The packet at the end of the test reaches the sink only if
  // the client carries its handlers over to the new session.
  ASSERT_TRUE(s.Client->OnPacketRTPAny(sink.Handler(*s.Client)));
  ASSERT_TRUE(s.Client->Play());
  ASSERT_TRUE(server->WaitForRequest("PLAY", 2s));
  // Nothing comes over UDP: the client tears down and sets up again over TCP on its own.
  ASSERT_TRUE(server->WaitForRequest("TEARDOWN", 3s));
  auto setup = server->WaitForRequest("SETUP", 1s);  // the first, UDP one
  ASSERT_TRUE(setup);
  auto again = server->WaitForRequest("SETUP", 3s);
  ASSERT_TRUE(again) << again.error().Text();
  // The first SETUP was taken just above, so this is the second one, and it has to ask for
  // channels on the connection instead of ports.
  EXPECT_NE(again->Header.Get("Transport")->find("interleaved=0-1"), std::string_view::npos);
  ASSERT_TRUE(server->WaitForRequest("PLAY", 3s));
  // The change of transport uses a new connection; the first one is not used again for the second
  // session.
  EXPECT_EQ(server->Connections(), 2);
  ASSERT_TRUE(server->Send(tests::Interleaved(0, rtp(1, 0))));
  EXPECT_TRUE(sink.WaitFor(1, 2s));
  EXPECT_EQ(s.Client->CurrentTransport(), Transport::TCP);
}

// A client given a loop reads its connection there from the first request on: packets are
// delivered on the loop's thread, a frame cut in two is put together, and the end of the
// connection is seen there.
TEST(Client, OnALoopEverythingIsReadThere) {
  auto server = startServer([](const Request& r) { return StandardCamera(r); });
  ASSERT_TRUE(server);
  // Declared before s, so it is destroyed after the client that reads on it.
  support::event::Loop loop;
  ClientSettings settings = quick();
  settings.Loop = &loop;
  settings.Transport = Transport::TCP;
  Started s = startAndSetup(*server, settings);
  ASSERT_TRUE(s.D);
  Sink sink;
  // Counted instead of asserted, as the handler runs on the loop's thread; atomic because the test
  // thread reads it.
  std::atomic<int> elsewhere{0};
  auto handler = sink.Handler(*s.Client);
  ASSERT_TRUE(s.Client->OnPacketRTPAny([&](const Media& m, const Format& f, const RTPPacket& p) {
    if (!loop.InLoop()) ++elsewhere;
    handler(m, f, p);
  }));
  ASSERT_TRUE(s.Client->Play());
  std::string frames = tests::Interleaved(0, rtp(1, 0)) + tests::Interleaved(0, rtp(2, 3000));
  // Both frames have the same length, so half of the string is the whole first frame. Three more
  // bytes end the write inside the 4-byte header of the second, before its length is complete,
  // which is the hardest place to resume from.
  ASSERT_TRUE(server->Send(frames.substr(0, frames.size() / 2 + 3)));
  // Gives the first part time to be read alone. Sent back to back, the two parts could arrive as
  // one and the cut would not be tested.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(server->Send(frames.substr(frames.size() / 2 + 3)));
  ASSERT_TRUE(sink.WaitFor(2, 2s));
  {
    // Held in its own block, so that the handler is not kept waiting for Mu while the test goes on
    // to end the connection and wait for the client.
    std::lock_guard lock(sink.Mu);
    EXPECT_EQ(sink.Got[0].first, 1);
    EXPECT_EQ(sink.Got[1].first, 2);
  }
  EXPECT_EQ(elsewhere, 0);
  server->CloseConnections();
  EXPECT_EQ(s.Client->Wait().Text(), "connection closed by the server");
}

// Set up over UDP; port is the client's RTP port, 0 when the setup failed.
struct UDPStarted : Started {
  uint16_t Port = 0;
};

UDPStarted startOverUDP(FakeRTSPServer& server, ClientSettings settings = quick()) {
  settings.Transport = Transport::UDP;
  UDPStarted s;
  // Assigns just the inherited part; Port keeps its 0 until the SETUP request has been found.
  static_cast<Started&>(s) = startAndSetup(server, settings);
  // The client picks its own ports, and the Transport header of its SETUP is where the server, and
  // so the test, learns them.
  auto setup = server.WaitForRequest("SETUP", 1s);
  EXPECT_TRUE(setup);
  if (s.D && setup) s.Port = clientRTPPort(*setup);
  return s;
}

TEST(Client, UDPPacketsAreDeliveredInOrder) {
  auto server = startServer([](const Request& r) { return StandardCamera(r); });
  ASSERT_TRUE(server);
  UDPStarted s = startOverUDP(*server);
  ASSERT_NE(s.Port, 0);
  uint16_t port = s.Port;
  Sink sink;
  ASSERT_TRUE(s.Client->OnPacketRTPAny(sink.Handler(*s.Client)));
  ASSERT_TRUE(s.Client->Play());
  // 12 goes out before 11. The timestamps follow the sequence numbers, so apart from the swap this
  // is an even stream.
  for (uint16_t seq : {10, 12, 11, 13}) ASSERT_TRUE(server->SendUDP(port, rtp(seq, seq * 3000u)));
  ASSERT_TRUE(sink.WaitFor(4, 2s));
  std::lock_guard lock(sink.Mu);
  // For the order to be 10, 11, 12, 13 the client has to hold 12 back until 11 is there, not pass
  // packets on as they arrive.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(sink.Got[i].first, 10 + i);
}

// Reception counts what arrived over UDP, lost packets included, as the packets come in.
TEST(Client, ReceptionCountsUDPLoss) {
  auto server = startServer([](const Request& r) { return StandardCamera(r); });
  ASSERT_TRUE(server);
  UDPStarted s = startOverUDP(*server);
  ASSERT_NE(s.Port, 0);
  uint16_t port = s.Port;
  EXPECT_EQ(s.Client->Reception().Expected, 0u);
  ASSERT_TRUE(s.Client->OnPacketRTPAny([](const Media&, const Format&, const RTPPacket&) {}));
  ASSERT_TRUE(s.Client->Play());
  // From 10 to 17 there are 8 numbers; 12, 15 and 16 are not sent, which makes 8 expected and 3
  // lost.
  for (uint16_t seq : {10, 11, 13, 14, 17}) {
    ASSERT_TRUE(server->SendUDP(port, rtp(seq, seq * 3000u)));
  }
  ReceptionStats got;
  // There is no signal for a change of the counters, so they are polled, for about a second at
  // most. After that the checks below fail with the numbers reached.
  for (int i = 0; i < 100 && got.Expected < 8; ++i) {
    std::this_thread::sleep_for(10ms);
    got = s.Client->Reception();
  }
  EXPECT_EQ(got.Expected, 8u);
  EXPECT_EQ(got.Lost, 3u);
}

// Over UDP the control connection carries no media: interleaved frames there are dropped and
// counted, and the UDP packets go on.
TEST(Client, InterleavedFramesInUDPModeAreDropped) {
  auto server = startServer([](const Request& r) { return StandardCamera(r); });
  ASSERT_TRUE(server);
  UDPStarted s = startOverUDP(*server);
  ASSERT_NE(s.Port, 0);
  Sink sink;
  ASSERT_TRUE(s.Client->OnPacketRTPAny(sink.Handler(*s.Client)));
  ASSERT_TRUE(s.Client->Play());
  // One frame on the RTP channel and an empty one on the channel beside it; both have to be
  // counted.
  ASSERT_TRUE(server->Send(tests::Interleaved(0, rtp(500, 0)) + tests::Interleaved(1, {})));
  // Waiting for the count also puts things in order: once both frames are known to be dropped, the
  // datagram sent next is the one thing that can still reach the sink.
  for (int i = 0; i < 100 && s.Client->DroppedInterleaved() < 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(s.Client->DroppedInterleaved(), 2u);
  ASSERT_TRUE(server->SendUDP(s.Port, rtp(1, 0)));
  ASSERT_TRUE(sink.WaitFor(1, 2s));
  std::lock_guard lock(sink.Mu);
  // Exactly one: packet 500 from the control connection would be a second entry, or the first.
  ASSERT_EQ(sink.Got.size(), 1u);
  EXPECT_EQ(sink.Got[0].first, 1);
}

// An extra CRLF after a message, as some servers send, is no frame of its own.
TEST(Client, EmptyLinesBetweenMessagesAreSkipped) {
  auto server = startServer([](const Request& r) {
    FakeReply reply = StandardCamera(r);
    // Every answer gets an empty line in front and two behind, so they occur before the first
    // answer as well as between two messages.
    reply.Bytes = "\r\n" + reply.Bytes + "\r\n\r\n";
    return reply;
  });
  ASSERT_TRUE(server);
  Sink sink;
  Started s = playOverTCP(*server, sink);
  ASSERT_TRUE(s.Client);
  // The same in front of a media frame while playing, where the client has to choose between a
  // frame and a message by the next bytes.
  ASSERT_TRUE(server->Send("\r\n" + tests::Interleaved(0, rtp(1, 0))));
  EXPECT_TRUE(sink.WaitFor(1, 2s));
}

// The client's IPv6 sockets also take IPv4 datagrams (as ::ffff:a.b.c.d); one from 127.0.0.1
// is not from the server at ::1 and must be dropped.
TEST(Client, UDPOnlyFromTheServer) {
  // Started directly because startServer has no parameter for the second argument, which puts this
  // server on IPv6.
  auto server = FakeRTSPServer::Start([](const Request& r) { return StandardCamera(r); }, true);
  ASSERT_TRUE(server) << server.error().Text();
  ClientSettings settings = quick();
  settings.Transport = Transport::UDP;
  Started s = startAndSetup(**server, settings);
  ASSERT_TRUE(s.D);
  auto setup = (*server)->WaitForRequest("SETUP", 1s);
  ASSERT_TRUE(setup);
  uint16_t port = clientRTPPort(*setup);
  Sink sink;
  ASSERT_TRUE(s.Client->OnPacketRTPAny(sink.Handler(*s.Client)));
  ASSERT_TRUE(s.Client->Play());
  // The foreign packet goes first and is a valid one, with the next sequence number following it,
  // so nothing but its sender's address is a reason to drop it. Had it been accepted, it would
  // stand in front of packet 2.
  ASSERT_TRUE(FakeRTSPServer::SendUDPFrom("127.0.0.1", port, rtp(1, 0)));
  ASSERT_TRUE(FakeRTSPServer::SendUDPFrom("::1", port, rtp(2, 3000)));
  ASSERT_TRUE(sink.WaitFor(1, 2s));
  std::lock_guard lock(sink.Mu);
  ASSERT_EQ(sink.Got.size(), 1u);
  EXPECT_EQ(sink.Got[0].first, 2);
}

struct EndCase {
  const char* Name;
  // Given with its namespace since the member has the name of the type.
  std::optional<rtsp::Transport> Transport;
  // Runs once PLAY has been answered. It gets the SETUP request too, as a fault over UDP needs the
  // client's port from it.
  std::function<void(FakeRTSPServer&, const Request& setup)> Fault;
  // The exact text Wait is to give. Its beginning also decides whether the error must count as a
  // read time-out.
  const char* Error;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.Name; }

// A packet of the stream (source 0x1234), then an RTCP BYE of source.
std::function<void(FakeRTSPServer&, const Request&)> packetThenBye(uint32_t source) {
  // Takes source by value, as the function is used long after packetThenBye has returned. The
  // packet goes first so that the client knows source 0x1234 before a BYE arrives.
  return [source](FakeRTSPServer& s, const Request&) {
    ASSERT_TRUE(s.Send(tests::Interleaved(0, rtp(1, 0))));
    // The source is written high byte first: 0x1234 ends the packet as 0, 0, 0x12, 0x34.
    const std::vector<uint8_t> bye = {0x81,
                                      203,
                                      0,
                                      1,
                                      static_cast<uint8_t>(source >> 24),
                                      static_cast<uint8_t>(source >> 16),
                                      static_cast<uint8_t>(source >> 8),
                                      static_cast<uint8_t>(source)};
    // Channel 1 is the RTCP partner of channel 0, on which the media packet went.
    ASSERT_TRUE(s.Send(tests::Interleaved(1, bye)));
  };
}

class ClientEnd : public testing::TestWithParam<EndCase> {};

TEST_P(ClientEnd, WaitReturnsWhy) {
  const auto& tc = GetParam();
  auto server = startServer([](const Request& r) { return StandardCamera(r); });
  ASSERT_TRUE(server);
  ClientSettings settings = quick();
  settings.Transport = tc.Transport;
  // Short, so that the cases ending in silence take half a second; the "0.5s" in their expected
  // texts comes from this value.
  settings.ReadTimeout = 500ms;
  Started s = startAndSetup(*server, settings);
  ASSERT_TRUE(s.D);
  auto setup = server->WaitForRequest("SETUP", 1s);
  ASSERT_TRUE(setup);
  ASSERT_TRUE(s.Client->Play());
  tc.Fault(*server, *setup);
  // Wait is bounded by the read time-out of the settings; the test's own time-out backs it.
  support::Error e = s.Client->Wait();
  EXPECT_EQ(e.Text(), tc.Error);
  // A time-out is recognisable whatever its text.
  EXPECT_EQ(e.Is(ErrReadTimeout()), std::string_view(tc.Error).starts_with("no data"));
}

// Two cases end in the same silence by different ways: one server sends nothing at all, the other
// a BYE for 0x9999, which must not end the stream of 0x1234.
INSTANTIATE_TEST_SUITE_P(
    Faults, ClientEnd,
    testing::Values(EndCase{"TCPSilence", Transport::TCP, [](FakeRTSPServer&, const Request&) {},
                            "no data received for 0.5s"},
                    EndCase{"UDPSilence", Transport::UDP,
                            [](FakeRTSPServer& s, const Request& setup) {
                              // One packet arrives before the silence, so this is a stream that
                              // stops and not one that did not begin.
                              ASSERT_TRUE(s.SendUDP(clientRTPPort(setup), rtp(1, 0)));
                            },
                            "no data received for 0.5s"},
                    EndCase{"ServerCloses", Transport::TCP,
                            [](FakeRTSPServer& s, const Request&) { s.CloseConnections(); },
                            "connection closed by the server"},
                    EndCase{"ServerTearsDown", Transport::TCP,
                            [](FakeRTSPServer& s, const Request&) {
                              // A request from the server to the client on the same connection,
                              // which the client has to tell apart from answers and media frames.
                              ASSERT_TRUE(s.Send(
                                  "TEARDOWN rtsp://127.0.0.1/stream RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
                            },
                            "session torn down by the server"},
                    EndCase{"RTCPBye", Transport::TCP, packetThenBye(0x1234),
                            "server ended the stream (RTCP BYE)"},
                    // RFC 3550 section 6.6: a BYE ends only the sources it lists; then the
                    // stream just falls silent.
                    EndCase{"RTCPByeOfAnotherSource", Transport::TCP, packetThenBye(0x9999),
                            "no data received for 0.5s"},
                    EndCase{"GarbageWhilePlaying", Transport::TCP,
                            [](FakeRTSPServer& s, const Request&) {
                              // This starts neither a media frame nor an answer. The line end
                              // completes it, so the client has a whole line to refuse and need
                              // not wait for more.
                              ASSERT_TRUE(s.Send("\x01\x02garbage\r\n"));
                            },
                            "invalid data from the server: invalid RTSP request line"}),
    [](const auto& info) { return std::string(info.param.Name); });

struct OnEndCase {
  const char* Name;
  // Makes the client end, either through the server or by a call on the client itself.
  std::function<void(FakeRTSPServer&, Client&)> End;
  const char* Error;
};

void PrintTo(const OnEndCase& c, std::ostream* os) { *os << c.Name; }

class ClientOnEnd : public testing::TestWithParam<OnEndCase> {};

// Told once, with no task blocked on the client meanwhile, and free to ask the client anything
// but Close (none of its locks is held); a done registered after the end runs at once.
TEST_P(ClientOnEnd, TellsWhyOnce) {
  const auto& tc = GetParam();
  auto server = startServer([](const Request& r) { return StandardCamera(r); });
  ASSERT_TRUE(server);
  ClientSettings settings = quick();
  settings.Transport = Transport::TCP;
  Started s = startAndSetup(*server, settings);
  ASSERT_TRUE(s.D);
  ASSERT_TRUE(s.Client->Play());
  // The heap object itself; the callback and tc.End both work on it, and s keeps it alive to the
  // end of the test.
  Client& c = *s.Client;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> told;
  c.OnEnd([&](const support::Error& e) {
    // Asked from inside the callback: the reason must already be settled, so Wait returns at once
    // with the same text. If the client still held a lock here, this call or the next would block
    // and the wait below would run out.
    std::string again = c.Wait().Text();
    (void)c.Reception();
    std::lock_guard lock(mu);
    told.push_back(e.Text());
    EXPECT_EQ(again, e.Text());
    cv.notify_all();
  });
  tc.End(*server, c);
  {
    std::unique_lock lock(mu);
    // The block ends before Close is called, which frees mu: a second, unwanted call of the
    // callback must be able to get in and be counted.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !told.empty(); }));
  }
  c.Close();  // a second end: nothing more to tell
  {
    std::unique_lock lock(mu);
    // Expects the time to run out. A second report within 100 ms would wake it and fail the test.
    EXPECT_FALSE(cv.wait_for(lock, 100ms, [&] { return told.size() > 1; }));
    EXPECT_EQ(told, std::vector<std::string>{tc.Error});
  }
  std::string late;
  std::thread::id where;
  // Runs inside OnEnd on the calling thread, as the check of the thread id confirms, so late and
  // where need no lock.
  c.OnEnd([&](const support::Error& e) {
    late = e.Text();
    where = std::this_thread::get_id();
  });
  EXPECT_EQ(late, tc.Error);
  EXPECT_EQ(where, std::this_thread::get_id());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ClientOnEnd,
    testing::Values(
        OnEndCase{"ServerCloses", [](FakeRTSPServer& s, Client&) { s.CloseConnections(); },
                  "connection closed by the server"},
        OnEndCase{"RTCPBye", [](FakeRTSPServer& s, Client&) { packetThenBye(0x1234)(s, {}); },
                  "server ended the stream (RTCP BYE)"},
        OnEndCase{"Closed", [](FakeRTSPServer&, Client& c) { c.Close(); }, "terminated"}),
    [](const auto& info) { return std::string(info.param.Name); });

struct KeepAliveCase {
  const char* Name;
  const char* PublicMethods;
  // In seconds, as the server announces it; with 0 the period of the settings applies.
  int SessionTimeout;
  // Becomes KeepAlivePeriod of the settings, used when the server gives no session time-out.
  Duration Fallback;
  const char* Method;
};

void PrintTo(const KeepAliveCase& c, std::ostream* os) { *os << c.Name; }

class ClientKeepAlive : public testing::TestWithParam<KeepAliveCase> {};

TEST_P(ClientKeepAlive, MethodAndPeriod) {
  const auto& tc = GetParam();
  auto server = startServer(
      [&](const Request& r) { return StandardCamera(r, tc.PublicMethods, tc.SessionTimeout); });
  ASSERT_TRUE(server);
  ClientSettings settings = quick();
  settings.Transport = Transport::TCP;
  settings.ReadTimeout = 30s;  // the server sends no media here
  settings.KeepAlivePeriod = tc.Fallback;
  Started s = startAndSetup(*server, settings);
  ASSERT_TRUE(s.D);
  std::mutex mu;
  std::vector<std::string> seen;
  ASSERT_TRUE(s.Client->Play());
  // Registered after PLAY, so the set-up requests are not in seen and its first entry is the first
  // keep-alive.
  s.Client->OnRequest([&](std::string_view method, std::string_view text) {
    std::lock_guard lock(mu);
    seen.emplace_back(method);
    EXPECT_NE(text.find("Session: 12345678\r\n"), std::string_view::npos) << text;
  });
  // OPTIONS was sent once before PLAY; a keep-alive OPTIONS is the second one.
  if (std::string_view(tc.Method) == "OPTIONS") {
    // Takes the early OPTIONS out of the way; the wait that follows would otherwise be satisfied
    // by it and prove nothing.
    ASSERT_TRUE(server->WaitForRequest("OPTIONS", 1s));
  }
  // Five seconds are ample for the 0.3 s and 0.8 s periods, but far less than the 1 h fallback: a
  // client that ignored the session time-out fails here.
  auto ka = server->WaitForRequest(tc.Method, 5s);
  ASSERT_TRUE(ka) << ka.error().Text();
  EXPECT_EQ(ka->Header.Get("Session"), "12345678");
  // Closed before mu is taken, because the TEARDOWN goes through the observer above, which needs
  // that lock.
  s.Client->Close();
  std::lock_guard lock(mu);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), tc.Method);
  EXPECT_EQ(seen.back(), "TEARDOWN");
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ClientKeepAlive,
    testing::Values(
        KeepAliveCase{"GetParameterListed", "OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER", 0,
                      300ms, "GET_PARAMETER"},
        KeepAliveCase{"GetParameterMissing", "OPTIONS, DESCRIBE, SETUP, PLAY", 0, 300ms, "OPTIONS"},
        // A 1 s session time-out gives a keep-alive after 0.8 s, long before the 1 h fallback.
        KeepAliveCase{"PeriodFromSessionTimeout", "GET_PARAMETER", 1, 3600s, "GET_PARAMETER"}),
    [](const auto& info) { return std::string(info.param.Name); });

// Linux has one entry in this directory for each thread of the process, so this also counts the
// threads of the server and the loop.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// On a loop, playing starts no thread of the client's own: the keep-alives of every client come
// from the one worker they share.
TEST(Client, ClientsOnALoopShareTheWorkersOfTheirKeepAlives) {
  auto server = startServer([](const Request& r) {
    return StandardCamera(r, "OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER", 0);
  });
  ASSERT_TRUE(server);
  // The loop and the worker are declared before the clients, which hold pointers to them and so
  // must be destroyed first.
  support::event::Loop loop;
  support::event::Workers workers(1);
  ClientSettings settings = quick();
  settings.Loop = &loop;
  settings.Workers = &workers;
  settings.Transport = Transport::TCP;
  settings.ReadTimeout = 30s;  // the server sends no media here
  settings.KeepAlivePeriod = 200ms;
  constexpr size_t kClients = 4;
  std::vector<Started> clients;
  for (size_t i = 0; i < kClients; ++i) {
    clients.push_back(startAndSetup(*server, settings));
    ASSERT_TRUE(clients.back().D);
  }
  std::mutex mu;
  std::condition_variable cv;
  // For each client, the threads its keep-alives were sent from. The observer runs on the sending
  // thread, so its own id is the one to note.
  std::vector<std::set<std::thread::id>> from(kClients);
  size_t heard = 0;  // clients that sent a keep-alive
  // Taken after all set-ups, when the connections and any threads they need exist. What is added
  // from here on can come just from playing.
  const size_t before = threadCount();
  for (size_t i = 0; i < kClients; ++i) {
    ASSERT_TRUE(clients[i].Client->Play());
    // The index is copied, since the loop variable is gone by the time a keep-alive is sent; the
    // rest is shared by reference and guarded by mu.
    clients[i].Client->OnRequest([&, i](std::string_view method, std::string_view) {
      if (method != "GET_PARAMETER") return;
      std::lock_guard lock(mu);
      // Counts a client at its first keep-alive alone, so that a quick client cannot stand in for
      // a slow one.
      if (from[i].empty()) ++heard;
      from[i].insert(std::this_thread::get_id());
      cv.notify_all();
    });
  }
  EXPECT_EQ(threadCount(), before);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return heard == kClients; }));
  }
  // Closing comes before from is read without the lock, so no keep-alive is still being noted. The
  // TEARDOWNs also reach the observers, which skip them by their method.
  for (auto& c : clients) c.Client->Close();
  std::set<std::thread::id> all;
  for (const auto& ids : from) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), 1u);
}

// Over TCP with its duties on clock; no media from these servers, no receiver reports.
ClientSettings onClock(support::Clock& clock) {
  ClientSettings settings = quick();
  settings.Transport = Transport::TCP;
  settings.ReadTimeout = 30s;
  // A pointer, so the tests declare the clock before the client that uses it.
  settings.Clock = &clock;
  settings.ReceiverReportPeriod = 3600s;
  return settings;
}

// The schedule runs on the injected clock: nothing is sent until it moves, then one keep-alive
// per 0.8 of the 60 s session time-out.
TEST(ClientKeepAliveClock, FollowsTheInjectedClock) {
  auto server = startServer([](const Request& r) { return StandardCamera(r); });
  ASSERT_TRUE(server);
  support::ManualClock clock(support::Clock::TimePoint{} + 1000h);
  Started s = startAndSetup(*server, onClock(clock));
  ASSERT_TRUE(s.D);
  ASSERT_TRUE(s.Client->Play());
  auto count = [&] {
    int n = 0;
    // Adds 1 for each matching request, the comparison being 0 or 1.
    for (const auto& r : server->Requests()) n += r.Method == "GET_PARAMETER";
    return n;
  };
  // Real time has passed since PLAY but the clock has stood still, so nothing may be due.
  EXPECT_EQ(count(), 0);
  // 0.8 * 60 s = 48 s, exactly the due time: a keep-alive is sent when it is reached, not first
  // when it is passed.
  clock.Advance(48s);
  ASSERT_TRUE(server->WaitForRequest("GET_PARAMETER", 5s));
  // The next one is due at 96 s; the clock stands at 48 s.
  EXPECT_EQ(count(), 1);
  clock.Advance(48s);
  ASSERT_TRUE(server->WaitForRequest("GET_PARAMETER", 5s));
  s.Client->Close();
}

// Keep-alives keep to the schedule from PLAY however late each look runs: with a 5 s session
// time-out, one in every 4 s of the clock, the clock moving in steps of 0.75 s.
TEST(ClientKeepAliveClock, KeepsToTheScheduleWithoutDrift) {
  support::ManualClock clock(support::Clock::TimePoint{} + 1000h);
  // Read before PLAY, yet equal to its time, because the clock moves just when the test advances
  // it.
  const auto played = clock.Now();
  std::mutex mu;
  std::vector<support::Clock::Duration> sent;  // guarded by mu, on the clock since PLAY
  auto server = startServer([&](const Request& r) {
    if (r.Method == "GET_PARAMETER") {
      std::lock_guard lock(mu);
      // The clock stands still while the test waits for a keep-alive, so the time noted on arrival
      // is the step at which it was sent.
      sent.push_back(clock.Now() - played);
    }
    return StandardCamera(r, "OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER", 5);
  });
  ASSERT_TRUE(server);
  Started s = startAndSetup(*server, onClock(clock));
  ASSERT_TRUE(s.D);
  ASSERT_TRUE(s.Client->Play());
  auto count = [&] {
    std::lock_guard lock(mu);
    return sent.size();
  };
  // Does not divide 4 s, so most looks come late: the first keep-alive goes at 4.5 s, the second
  // at 8.25 s. Counted from the last one sent, the second would be due at 8.5 s and go at 9 s, and
  // such delays would add up.
  constexpr auto kStep = std::chrono::milliseconds(750);
  for (size_t due = 1; due <= 5; ++due) {
    // Up to the step that passes the due time, then wait for the keep-alive there.
    while (clock.Now() - played < due * 4s) clock.Advance(kStep);
    // Real time for the client's thread to notice the new clock time, 5 s at most. The clock does
    // not move meanwhile, so waiting longer cannot make a further keep-alive due.
    for (int i = 0; i < 100 && count() < due; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(count(), due);
  }
  s.Client->Close();
  std::lock_guard lock(mu);
  for (size_t k = 0; k < sent.size(); ++k) {
    // Not before its due time and less than one step after it. The bound is the same for the fifth
    // as for the first, which is what rules out drift.
    EXPECT_GE(sent[k], (k + 1) * 4s) << k;
    EXPECT_LT(sent[k], (k + 1) * 4s + kStep) << k;
  }
}

TEST(Client, UnansweredKeepAliveIsNoReasonToStop) {
  auto server = startServer([](const Request& r) {
    // An empty reply: nothing is written and the connection stays open, so the client has to run
    // into its own time-out.
    if (r.Method == "GET_PARAMETER") return FakeReply{};
    // No session time-out: the keep-alive period of the settings applies.
    return StandardCamera(r, "OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER", 0);
  });
  ASSERT_TRUE(server);
  ClientSettings settings = quick();
  settings.Transport = Transport::TCP;
  settings.ReadTimeout = 1s;
  settings.KeepAlivePeriod = 100ms;
  Started s = startAndSetup(*server, settings);
  ASSERT_TRUE(s.D);
  ASSERT_TRUE(s.Client->Play());
  // Media keep flowing, bounded in count, so only the keep-alives go unanswered.
  std::jthread media([&](std::stop_token stop) {
    // 200 packets at 20 ms last about 4 s, while the second keep-alive is due little more than a
    // second after PLAY. The bound ends the thread even if nobody asks it to stop.
    for (uint16_t i = 0; i < 200 && !stop.stop_requested(); ++i) {
      if (!server->Send(tests::Interleaved(0, rtp(i, i * 3000u)))) return;
      std::this_thread::sleep_for(20ms);
    }
  });
  ASSERT_TRUE(server->WaitForRequest("GET_PARAMETER", 3s));
  // The second keep-alive comes only after the first went unanswered for the read time-out.
  ASSERT_TRUE(server->WaitForRequest("GET_PARAMETER", 3s));
  // Closed while the media still flow, so that nothing but Close ends the client.
  s.Client->Close();
  // Stopped and joined by hand, so that the sender is done with the server before the result is
  // checked.
  media.request_stop();
  media.join();
  // The reason is Close. A time-out of a keep-alive that had ended the client would have been kept
  // here instead.
  EXPECT_EQ(s.Client->Wait().Text(), "terminated");
}

TEST(KeepAlive, PeriodAndMethod) {
  // No session time-out and one of 0 both give the fallback. Otherwise the period is 0.8 of it, so
  // that the request arrives before the session runs out: 60 s gives 48 s, 10 s gives 8 s.
  EXPECT_EQ(KeepAlivePeriod(std::nullopt, 30s), 30s);
  EXPECT_EQ(KeepAlivePeriod(0u, 30s), 30s);
  EXPECT_EQ(KeepAlivePeriod(60u, 30s), 48s);
  EXPECT_EQ(KeepAlivePeriod(10u, 30s), 8s);
  // The method is found in whatever case the server lists it and is sent in capitals.
  // SET_PARAMETER does not count, and with an empty list OPTIONS is left.
  EXPECT_EQ(KeepAliveMethod({"OPTIONS", "get_parameter"}), "GET_PARAMETER");
  EXPECT_EQ(KeepAliveMethod({"OPTIONS", "SET_PARAMETER"}), "OPTIONS");
  EXPECT_EQ(KeepAliveMethod({}), "OPTIONS");
}

TEST(Client, ReceiverReportsOverTCP) {
  auto server = startServer([](const Request& r) { return StandardCamera(r); });
  ASSERT_TRUE(server);
  ClientSettings settings = quick();
  settings.Transport = Transport::TCP;
  settings.ReceiverReportPeriod = 100ms;
  Started s = startAndSetup(*server, settings);
  ASSERT_TRUE(s.D);
  ASSERT_TRUE(s.Client->Play());
  // The client can report on a source just after it has heard from it, so a media packet goes
  // first, followed by a sender report of the same source on the RTCP channel.
  ASSERT_TRUE(server->Send(tests::Interleaved(0, rtp(1, 0))));
  ASSERT_TRUE(server->Send(tests::Interleaved(1, tests::MakeSenderReport(0x1234, 1ull << 40, 0))));
  bool got = false;
  // Polls for 2.5 s at most, 25 times the report period set above.
  for (int i = 0; i < 50 && !got; ++i) {
    std::this_thread::sleep_for(50ms);
    got = server->InterleavedReceived() > 0;
  }
  EXPECT_TRUE(got);
}

struct BadAnswer {
  const char* Name;
  // Sent as it stands in answer to DESCRIBE. The well-formed ones carry CSeq 2, DESCRIBE being the
  // second request after OPTIONS; with another number they would be skipped as stray answers and
  // their real fault not be met.
  std::string Bytes;
  // Whether the server closes the connection after Bytes. With false the client has to end the
  // wait by itself, by refusing what it got or by its read time-out.
  bool Close;
};

void PrintTo(const BadAnswer& c, std::ostream* os) { *os << c.Name; }

class ClientBadAnswer : public testing::TestWithParam<BadAnswer> {};

TEST_P(ClientBadAnswer, DescribeFails) {
  const auto& tc = GetParam();
  auto server = startServer([&](const Request& r) {
    if (r.Method == "DESCRIBE") return FakeReply{tc.Bytes, tc.Close};
    return StandardCamera(r);
  });
  ASSERT_TRUE(server);
  Client c(quick());
  auto u = ParseURL(server->URL());
  ASSERT_TRUE(c.Start(u->Scheme, u->HostPort()));
  auto d = c.Describe(*u);
  // Asks just for a failure, in whatever words, and for a return at all: "NoAnswer" ends through
  // the 2 s read time-out of quick().
  EXPECT_FALSE(d);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ClientBadAnswer,
    testing::Values(
        BadAnswer{"Garbage", "\x16\x03\x01\x02\x00garbage\r\n\r\n", false},
        BadAnswer{"OversizedLine", "RTSP/1.0 200 OK\r\nX: " + std::string(100000, 'a') + "\r\n\r\n",
                  false},
        BadAnswer{"EndlessHeaders",
                  [] {
                    // A thousand headers without the empty line that would end them, on a
                    // connection that stays open: the client may neither collect them for ever nor
                    // take them for a complete answer.
                    std::string s = "RTSP/1.0 200 OK\r\nCSeq: 2\r\n";
                    for (int i = 0; i < 1000; ++i) s += "X-Pad: 1\r\n";
                    return s;
                  }(),
                  false},
        BadAnswer{"HugeContentLength",
                  "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 999999999\r\n\r\n", false},
        BadAnswer{"TruncatedThenClose",
                  "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 100\r\n\r\nv=0", true},
        BadAnswer{"NoAnswer", "", false}, BadAnswer{"CloseAtOnce", "", true},
        BadAnswer{"NotSDP", "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 11\r\n\r\nhello world",
                  false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(Client, ObserverMasksCredentials) {
  auto server = startServer([](const Request& r) { return digestServer(r, "pw"); });
  ASSERT_TRUE(server);
  ClientSettings settings = quick();
  settings.Transport = Transport::TCP;
  std::string url = server->URL();
  url.insert(7, "admin:pw@");
  Client c(settings);
  auto u = ParseURL(url);
  ASSERT_TRUE(c.Start(u->Scheme, u->HostPort()));
  std::vector<std::string> texts;
  std::mutex mu;
  // The observer gets the text meant for logs. digestServer wants credentials for every method, so
  // the requests seen here include ones that carry them.
  c.OnRequest([&](std::string_view, std::string_view text) {
    std::lock_guard lock(mu);
    texts.emplace_back(text);
  });
  auto d = c.Describe(*u);
  ASSERT_TRUE(d) << d.error().Text();
  std::lock_guard lock(mu);
  ASSERT_FALSE(texts.empty());
  for (const auto& t : texts) EXPECT_EQ(t.find(":pw@"), std::string::npos) << t;
  // The last request is the DESCRIBE that was accepted, so it had credentials. The header stays
  // visible, which helps when reading a log, with its whole value replaced.
  EXPECT_NE(texts.back().find("Authorization: xxxxx\r\n"), std::string::npos) << texts.back();
}

TEST(Client, CloseIsSafeTwiceAndWithoutStart) {
  // Default settings and no Start: Close must cope with having no connection, and Wait must return
  // the reason instead of blocking on a client that has nothing running.
  Client idle;
  idle.Close();
  idle.Close();
  EXPECT_EQ(idle.Wait().Text(), "terminated");

  auto server = startServer([](const Request& r) { return StandardCamera(r); });
  ASSERT_TRUE(server);
  ClientSettings settings = quick();
  settings.Transport = Transport::TCP;
  Started s = startAndSetup(*server, settings);
  ASSERT_TRUE(s.D);
  ASSERT_TRUE(s.Client->Play());
  s.Client->Close();
  // Close ends the session at the server as well, naming it in the header, before it drops the
  // connection.
  auto td = server->WaitForRequest("TEARDOWN", 1s);
  ASSERT_TRUE(td);
  EXPECT_EQ(td->Header.Get("Session"), "12345678");
  s.Client->Close();
  // The second Close may not send anything new: the TEARDOWN is still the last request on record.
  EXPECT_EQ(server->Requests().back().Method, "TEARDOWN");
  EXPECT_TRUE(server->WaitForDisconnect(2s));
}

TEST(Client, RefusesBadUse) {
  Client c(quick());
  // A scheme that is not RTSP is refused by Start.
  EXPECT_FALSE(c.Start("http", "h:1"));
  // An rtsps connection protects what runs inside it, and media over UDP would not, so the two
  // together are refused, and at Start, where the scheme is first known.
  ClientSettings udpTLS;
  udpTLS.Transport = Transport::UDP;
  Client tls(udpTLS);
  EXPECT_FALSE(tls.Start("rtsps", "h:322"));
  Client notStarted;
  // Without a Start these calls have no connection; they must come back with an error, not crash
  // or wait.
  EXPECT_FALSE(notStarted.Describe(*ParseURL("rtsp://127.0.0.1:1/x")));
  EXPECT_FALSE(notStarted.Play());
}

}  // namespace
}  // namespace rtsp
