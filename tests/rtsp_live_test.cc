// Whole RTSP sessions against GStreamer's RTSP server on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "media/rtp/depacketizer.h"
#include "media/rtsp/client.h"
#include "tests/support/test_camera.h"

namespace {

using namespace std::chrono_literals;

// Counts delivered packets per media and the observed requests.
struct Collector {
  // Guards the maps and the list below. Packets and requests are recorded from client callbacks
  // while the test thread blocks in one of the waits.
  std::mutex Mu;
  std::condition_variable Cv;
  // Keyed by the media's address, so a lookup only matches while the description stays where it
  // was when the callbacks were registered.
  std::map<const rtsp::Media*, int> PacketCounts;
  std::map<const rtsp::Media*, int> TimedCounts;
  std::vector<std::pair<std::string, std::string>> Requests;

  // Times the packet when asked: the first media timed becomes the reference, and the others
  // wait for RTCP sender reports.
  void Packet(rtsp::Client& c, const rtsp::Media& m, const rtsp::RTPPacket& p, bool time = true) {
    // The time is worked out before the lock is taken, so Mu covers only the counters and the
    // client is not called while it is held.
    auto pts = time ? c.PacketPTS(m, p) : std::nullopt;
    std::lock_guard lock(Mu);
    ++PacketCounts[&m];
    // A packet without a time still counts as delivered, so TimedCounts never exceeds PacketCounts
    // for a media.
    if (pts) ++TimedCounts[&m];
    Cv.notify_all();
  }
  void Request(std::string_view method, std::string_view text) {
    std::lock_guard lock(Mu);
    Requests.emplace_back(method, text);
    Cv.notify_all();
  }
  bool WaitPackets(const rtsp::Media* m, int n, std::chrono::seconds timeout) {
    std::unique_lock lock(Mu);
    // The predicate runs before the first block, so packets that came before the call count too.
    // For a media not seen yet, operator[] inserts 0, which is why even this read needs the lock.
    return Cv.wait_for(lock, timeout, [&] { return PacketCounts[m] >= n; });
  }
  bool WaitRequest(std::string_view method, std::chrono::seconds timeout) {
    std::unique_lock lock(Mu);
    return Cv.wait_for(lock, timeout, [&] {
      // Requests are never removed, so one recorded before the wait began satisfies it at once,
      // and two waits for the same method can match the same record.
      for (auto& r : Requests) {
        if (r.first == method) return true;
      }
      return false;
    });
  }
  int Packets(const rtsp::Media* m) {
    std::lock_guard lock(Mu);
    return PacketCounts[m];
  }
  bool WaitTimed(const rtsp::Media* m, std::chrono::seconds timeout) {
    std::unique_lock lock(Mu);
    return Cv.wait_for(lock, timeout, [&] { return TimedCounts[m] > 0; });
  }
  int Timed(const rtsp::Media* m) {
    std::lock_guard lock(Mu);
    return TimedCounts[m];
  }
};

// Fields not set here keep the defaults of TestCameraOptions. The default "all" leaves the choice
// of transport to the client.
tests::TestCameraOptions CameraOptions(std::string video, std::string audio,
                                       std::string protocols = "all") {
  tests::TestCameraOptions o;
  o.Video = std::move(video);
  o.Audio = std::move(audio);
  o.Protocols = std::move(protocols);
  return o;
}

// Destroyed in reverse: client first, then the description it points into, then the camera.
struct Session {
  std::unique_ptr<tests::TestCamera> Camera;
  rtsp::DescribeResult Described;
  std::unique_ptr<rtsp::Client> Client;
};

// Starts a camera and DESCRIBEs it; fails the test readably on any error.
void StartSession(Session& s, const tests::TestCameraOptions& cam, rtsp::ClientSettings settings,
                  std::string user = {}, std::string password = {}) {
  auto camera = tests::TestCamera::Start(cam);
  // A failed ASSERT returns from this function only, not from the test that called it. Callers
  // therefore check HasFatalFailure() before they touch the session.
  ASSERT_TRUE(camera) << camera.error().Text();
  s.Camera = std::move(*camera);
  // An empty user selects the plain URL, and password is then ignored.
  std::string address =
      user.empty() ? s.Camera->URL() : s.Camera->URLWithCredentials(user, password);
  auto u = rtsp::ParseURL(address);
  ASSERT_TRUE(u) << u.error().Text();
  s.Client = std::make_unique<rtsp::Client>(std::move(settings));
  ASSERT_TRUE(s.Client->Start(u->Scheme, u->HostPort()));
  auto d = s.Client->Describe(*u);
  ASSERT_TRUE(d) << d.error().Text();
  // The description reaches its final place here. Tests take media pointers only after this move,
  // so those pointers stay good for the whole session.
  s.Described = std::move(*d);
}

// One way of choosing the transport, with the outcome the client must report.
struct TransportCase {
  const char* Name;
  // Without a value the client is left to choose by itself.
  std::optional<rtsp::Transport> Transport;
  const char* Protocols;  // what the camera allows
  rtsp::Transport Expected;
};

// Lets GoogleTest print the case by its name instead of dumping the bytes of the struct.
void PrintTo(const TransportCase& c, std::ostream* os) { *os << c.Name; }

class LiveTransport : public testing::TestWithParam<TransportCase> {};

TEST_P(LiveTransport, ReceivesVideoAndAudioThenTearsDown) {
  const auto& tc = GetParam();
  rtsp::ClientSettings settings;
  settings.UserAgent = "ORV";
  settings.Transport = tc.Transport;
  // Short enough that a keep-alive falls well inside the 10 s wait for GET_PARAMETER below.
  settings.KeepAlivePeriod = 500ms;
  Session s;
  StartSession(s, CameraOptions("h264", "pcmu", tc.Protocols), settings);
  if (HasFatalFailure()) return;
  const auto& medias = s.Described.Desc.Medias;
  ASSERT_EQ(medias.size(), 2u);
  // The callbacks tell the media apart by comparing addresses, so these must point into the same
  // vector that is handed to SetupAll.
  const rtsp::Media* video = &medias[0];
  const rtsp::Media* audio = &medias[1];
  ASSERT_NE(video->FindFormat<rtsp::FormatH264>(), nullptr);
  ASSERT_NE(audio->FindFormat<rtsp::FormatG711>(), nullptr);

  Collector col;
  ASSERT_TRUE(s.Client->SetupAll(s.Described.Desc.BaseURL, medias));
  EXPECT_EQ(s.Client->CurrentTransport(), tc.Expected);
  rtsp::Client& c = *s.Client;
  ASSERT_TRUE(
      c.OnPacketRTPAny([&](const rtsp::Media& m, const rtsp::Format&, const rtsp::RTPPacket& p) {
        // Only video asks for a time, so it is certain to become the reference. Audio is counted
        // but never timed here.
        col.Packet(c, m, p, &m == video);
      }));
  // The video packets also go through the H.264 depacketiser made from the SDP.
  const auto* h264 = video->FindFormat<rtsp::FormatH264>();
  auto dec = h264->CreateDepacketizer();
  ASSERT_TRUE(dec) << dec.error().Text();
  // Atomic because the callback raises them while the test thread is blocked in the waits, and the
  // test then reads them without a lock.
  std::atomic<int> units{0};
  std::atomic<int> decodeErrors{0};
  ASSERT_TRUE(c.OnPacketRTP(*video, *h264,
                            [&](const rtsp::Media&, const rtsp::Format&, const rtsp::RTPPacket& p) {
                              auto rp = rtp::ParsePacket(p.Raw);
                              // A packet that does not parse is skipped and does not show up in
                              // decodeErrors, which counts depacketiser failures only.
                              if (!rp) return;
                              auto unit = (*dec)->Decode(*rp);
                              // Decode has three outcomes: an error, success without a unit
                              // because more packets are needed, and a finished unit. The middle
                              // one is normal for a frame split over several packets and is not
                              // counted.
                              if (!unit) {
                                ++decodeErrors;
                              } else if (unit->HasUnit()) {
                                ++units;
                              }
                            }));
  ASSERT_TRUE(c.Play());
  // Registered after Play, so the requests that opened the session are not recorded. That is what
  // allows the check at the end to demand a Session header in each recorded one.
  c.OnRequest([&](std::string_view method, std::string_view text) { col.Request(method, text); });

  // These waits also give the depacketiser time to work: the unit counts are read only after 30
  // video packets have been delivered.
  EXPECT_TRUE(col.WaitPackets(video, 30, 15s)) << "video packets: " << col.Packets(video);
  EXPECT_TRUE(col.WaitPackets(audio, 10, 15s)) << "audio packets: " << col.Packets(audio);
  EXPECT_TRUE(col.WaitTimed(video, 15s)) << "timed video packets: " << col.Timed(video);
  EXPECT_GT(units.load(), 0);
  EXPECT_EQ(decodeErrors.load(), 0);
  // GStreamer lists GET_PARAMETER in Public, so that is the keep-alive.
  EXPECT_TRUE(col.WaitRequest("GET_PARAMETER", 10s));
  EXPECT_EQ(c.CurrentTransport(), tc.Expected);

  c.Close();
  // The request may already be recorded when this wait starts, in which case it returns
  // immediately.
  EXPECT_TRUE(col.WaitRequest("TEARDOWN", 1s));
  EXPECT_EQ(c.Wait().Text(), "terminated");
  {
    std::lock_guard lock(col.Mu);
    for (auto& [method, text] : col.Requests) {
      // The match includes the line end, so a longer agent string would fail. For Session only the
      // header's presence is checked, as its value is chosen by the server.
      EXPECT_NE(text.find("User-Agent: ORV\r\n"), std::string::npos) << text;
      EXPECT_NE(text.find("Session: "), std::string::npos) << text;
    }
  }
}

// The last two cases differ only in what the camera allows: with no transport set, "all" must end
// on UDP and "tcp" on TCP. The lambda turns Name into the test's suffix, so names must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Transports, LiveTransport,
    testing::Values(TransportCase{"UDP", rtsp::Transport::UDP, "all", rtsp::Transport::UDP},
                    TransportCase{"TCP", rtsp::Transport::TCP, "all", rtsp::Transport::TCP},
                    TransportCase{"AutoPrefersUDP", std::nullopt, "all", rtsp::Transport::UDP},
                    // The camera answers 461 to a UDP SETUP.
                    TransportCase{"AutoFallsBackToTCP", std::nullopt, "tcp", rtsp::Transport::TCP}),
    [](const auto& info) { return std::string(info.param.Name); });

// A login attempt: the scheme the camera demands, the password the client offers, and whether
// DESCRIBE should succeed.
struct AuthCase {
  const char* Name;
  const char* Scheme;
  const char* Password;
  bool Ok;
};

void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.Name; }

class LiveAuth : public testing::TestWithParam<AuthCase> {};

TEST_P(LiveAuth, DescribeWithCredentials) {
  const auto& tc = GetParam();
  tests::TestCameraOptions options;
  options.User = "admin";
  options.Password = "s3cret";
  options.Auth = tc.Scheme;
  auto camera = tests::TestCamera::Start(options);
  ASSERT_TRUE(camera) << camera.error().Text();
  // Only the password in the URL varies. The camera keeps "s3cret", so "wrong" is refused under
  // either scheme.
  auto u = rtsp::ParseURL((*camera)->URLWithCredentials("admin", tc.Password));
  ASSERT_TRUE(u);
  // Declared before the client, so it outlives it.
  support::Result<rtsp::DescribeResult> d = support::Fail("not described");
  rtsp::Client c;
  ASSERT_TRUE(c.Start(u->Scheme, u->HostPort()));
  d = c.Describe(*u);
  if (!tc.Ok) {
    ASSERT_FALSE(d);
    // The status is read back from the error itself, so a failure for another reason, such as a
    // lost connection, does not pass as a refusal.
    EXPECT_EQ(rtsp::StatusCodeOf(d.error()), 401) << d.error().Text();
    return;
  }
  ASSERT_TRUE(d) << d.error().Text();
  // Only the first media is set up, so it is the one the packet wait below can ask for.
  ASSERT_TRUE(c.Setup(d->Desc.BaseURL, d->Desc.Medias[0]));
  Collector col;
  ASSERT_TRUE(c.OnPacketRTPAny([&](const rtsp::Media& m, const rtsp::Format&,
                                   const rtsp::RTPPacket& p) { col.Packet(c, m, p); }));
  // Registered before Play, unlike in the transport test, so that PLAY is among the recorded
  // requests and the list is not empty. The DESCRIBE exchange is over by now and is not checked.
  c.OnRequest([&](std::string_view method, std::string_view text) { col.Request(method, text); });
  ASSERT_TRUE(c.Play());
  EXPECT_TRUE(col.WaitPackets(&d->Desc.Medias[0], 10, 15s));
  c.Close();
  std::lock_guard lock(col.Mu);
  ASSERT_FALSE(col.Requests.empty());
  for (auto& [method, text] : col.Requests) {
    // The observer must see the header with its credentials masked. Basic carries the password in
    // base64, where a search for "s3cret" would not find it, so the exact match on the masked line
    // matters as well as the search below.
    EXPECT_NE(text.find("Authorization: xxxxx\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Schemes, LiveAuth,
                         testing::Values(AuthCase{"Digest", "digest", "s3cret", true},
                                         AuthCase{"Basic", "basic", "s3cret", true},
                                         AuthCase{"DigestWrongPassword", "digest", "wrong", false},
                                         AuthCase{"BasicWrongPassword", "basic", "wrong", false}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The SDP of every codec kind as GStreamer's payloaders write it.
struct CodecCase {
  const char* Name;
  const char* Video;
  const char* Audio;
  rtsp::CodecKind Kind;  // of the last media
  // May be empty, in which case only the codec kind is compared.
  std::function<void(const rtsp::Format&)> Check;
};

void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.Name; }

class LiveSDP : public testing::TestWithParam<CodecCase> {};

TEST_P(LiveSDP, ParsesFormat) {
  const auto& tc = GetParam();
  Session s;
  StartSession(s, CameraOptions(tc.Video, tc.Audio), {});
  if (HasFatalFailure()) return;
  ASSERT_FALSE(s.Described.Desc.Medias.empty()) << s.Described.Raw.Body;
  // With both video and audio the audio comes last, so "H264WithPCMA" checks the G.711 media,
  // while "H264" with audio "none" checks its only one.
  const auto& m = s.Described.Desc.Medias.back();
  ASSERT_FALSE(m.Formats.empty());
  const rtsp::Format& f = *m.Formats.front();
  EXPECT_EQ(f.Kind, tc.Kind) << s.Described.Raw.Body;
  if (tc.Check) tc.Check(f);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, LiveSDP,
    testing::Values(CodecCase{"H264", "h264", "none", rtsp::CodecKind::H264,
                              [](const rtsp::Format& f) {
                                auto& h = static_cast<const rtsp::FormatH264&>(f);
                                EXPECT_EQ(h.PacketizationMode, 1);
                                ASSERT_FALSE(h.SPS.empty());
                                // The low five bits of the first byte hold the H.264 NAL unit
                                // type, 7 for an SPS and 8 for a PPS. For example 0x67 & 0x1f is 7
                                // and 0x68 & 0x1f is 8.
                                EXPECT_EQ(h.SPS[0] & 0x1f, 7);
                                ASSERT_FALSE(h.PPS.empty());
                                EXPECT_EQ(h.PPS[0] & 0x1f, 8);
                                EXPECT_EQ(h.ClockRate, 90000u);
                              }},
                    CodecCase{"H265", "h265", "none", rtsp::CodecKind::H265,
                              [](const rtsp::Format& f) {
                                auto& h = static_cast<const rtsp::FormatH265&>(f);
                                EXPECT_FALSE(h.VPS.empty());
                                EXPECT_FALSE(h.SPS.empty());
                                EXPECT_FALSE(h.PPS.empty());
                              }},
                    CodecCase{"VP8", "vp8", "none", rtsp::CodecKind::VP8, nullptr},
                    CodecCase{"VP9", "vp9", "none", rtsp::CodecKind::VP9, nullptr},
                    CodecCase{"MJPEG", "mjpeg", "none", rtsp::CodecKind::MJPEG,
                              [](const rtsp::Format& f) { EXPECT_EQ(f.PayloadType, 26); }},
                    CodecCase{"H264WithPCMA", "h264", "pcma", rtsp::CodecKind::G711,
                              [](const rtsp::Format& f) {
                                auto& g = static_cast<const rtsp::FormatG711&>(f);
                                // The flag is what separates the two G.711 laws, since both share
                                // one codec kind: "pcma" must leave it false and "pcmu" must set
                                // it.
                                EXPECT_FALSE(g.MULaw);
                                EXPECT_EQ(g.SampleRate, 8000u);
                                EXPECT_EQ(g.ChannelCount, 1u);
                              }},
                    CodecCase{"H264WithAAC", "h264", "aac", rtsp::CodecKind::MPEG4Audio,
                              [](const rtsp::Format& f) {
                                auto& a = static_cast<const rtsp::FormatMPEG4Audio&>(f);
                                EXPECT_FALSE(a.LATM);
                                EXPECT_EQ(a.Mode, "AAC-hbr");
                                // Size and index together make 13 + 3 = 16 bits, so each access
                                // unit header fills two bytes.
                                EXPECT_EQ(a.SizeLength, 13);
                                EXPECT_EQ(a.IndexLength, 3);
                                EXPECT_EQ(a.IndexDeltaLength, 3);
                                EXPECT_FALSE(a.Config.empty());
                              }},
                    CodecCase{"AAC", "none", "aac", rtsp::CodecKind::MPEG4Audio, nullptr},
                    CodecCase{"Opus", "none", "opus", rtsp::CodecKind::Opus, nullptr},
                    CodecCase{"G711", "none", "pcmu", rtsp::CodecKind::G711,
                              [](const rtsp::Format& f) {
                                EXPECT_TRUE(static_cast<const rtsp::FormatG711&>(f).MULaw);
                              }},
                    CodecCase{"L16", "none", "l16", rtsp::CodecKind::LPCM,
                              [](const rtsp::Format& f) {
                                auto& l = static_cast<const rtsp::FormatLPCM&>(f);
                                EXPECT_EQ(l.BitDepth, 16);
                                EXPECT_EQ(l.SampleRate, 16000u);
                                EXPECT_EQ(l.ChannelCount, 1u);
                              }}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace

namespace {

// Verify and TrustCA are the client's settings, and Ok tells whether the handshake should be
// accepted.
struct TLSCase {
  const char* Name;
  bool Verify;
  bool TrustCA;
  bool Ok;
};

void PrintTo(const TLSCase& c, std::ostream* os) { *os << c.Name; }

class LiveTLS : public testing::TestWithParam<TLSCase> {};

TEST_P(LiveTLS, PlaysOverRTSPS) {
  const auto& tc = GetParam();
  // Declared before the camera and so destroyed after it: the certificate's destructor deletes the
  // files whose paths the camera was given.
  auto cert = tests::TestCertificate::Make();
  ASSERT_TRUE(cert) << cert.error().Text();
  tests::TestCameraOptions options;
  options.TLSCert = (*cert)->CertFile();
  options.TLSKey = (*cert)->KeyFile();
  auto camera = tests::TestCamera::Start(options);
  ASSERT_TRUE(camera) << camera.error().Text();
  auto u = rtsp::ParseURL((*camera)->URL());
  ASSERT_TRUE(u);
  ASSERT_EQ(u->Scheme, "rtsps");
  rtsp::ClientSettings settings;
  settings.TLSVerify = tc.Verify;
  // The certificate is self-signed, so the same file serves as the authority that vouches for it.
  if (tc.TrustCA) settings.TLSCAFile = (*cert)->CertFile();
  support::Result<rtsp::DescribeResult> d = support::Fail("not described");
  rtsp::Client c(settings);
  // Start must succeed even in the refused case. The certificate error surfaces from Describe.
  ASSERT_TRUE(c.Start(u->Scheme, u->HostPort()));
  d = c.Describe(*u);
  if (!tc.Ok) {
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().Text().find("certificate"), std::string::npos) << d.error().Text();
    return;
  }
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_TRUE(c.Setup(d->Desc.BaseURL, d->Desc.Medias[0]));
  // No transport was requested, yet over rtsps the media must be interleaved on the encrypted
  // connection.
  EXPECT_EQ(c.CurrentTransport(), rtsp::Transport::TCP);
  Collector col;
  ASSERT_TRUE(c.OnPacketRTPAny([&](const rtsp::Media& m, const rtsp::Format&,
                                   const rtsp::RTPPacket& p) { col.Packet(c, m, p); }));
  ASSERT_TRUE(c.Play());
  EXPECT_TRUE(col.WaitPackets(&d->Desc.Medias[0], 20, 15s));
  c.Close();
}

// Two ways to succeed, by trusting the authority or by not verifying, and one refusal, where
// verification is on but the certificate's issuer is unknown.
INSTANTIATE_TEST_SUITE_P(Certificates, LiveTLS,
                         testing::Values(TLSCase{"VerifiedAgainstItsCA", true, true, true},
                                         TLSCase{"VerificationOff", false, false, true},
                                         TLSCase{"UntrustedRefused", true, false, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace

namespace {

TEST(LiveIPv6, PlaysOverUDPAndTCP) {
  // The session lives inside the loop body, so each transport gets a fresh camera and client, and
  // the first pair is gone before the second starts.
  for (rtsp::Transport t : {rtsp::Transport::UDP, rtsp::Transport::TCP}) {
    SCOPED_TRACE(t == rtsp::Transport::UDP ? "UDP" : "TCP");
    tests::TestCameraOptions options = CameraOptions("h264", "pcma");
    options.Host = "::1";
    rtsp::ClientSettings settings;
    settings.Transport = t;
    Session s;
    StartSession(s, options, settings);
    if (HasFatalFailure()) return;
    // The host is kept without the brackets that an IPv6 address has in a URL.
    EXPECT_EQ(s.Described.Desc.BaseURL.Host, "::1");
    Collector col;
    rtsp::Client& c = *s.Client;
    ASSERT_TRUE(c.SetupAll(s.Described.Desc.BaseURL, s.Described.Desc.Medias));
    ASSERT_TRUE(c.OnPacketRTPAny([&](const rtsp::Media& m, const rtsp::Format&,
                                     const rtsp::RTPPacket& p) { col.Packet(c, m, p); }));
    ASSERT_TRUE(c.Play());
    EXPECT_TRUE(col.WaitPackets(&s.Described.Desc.Medias[0], 20, 15s));
    EXPECT_TRUE(col.WaitPackets(&s.Described.Desc.Medias[1], 5, 15s));
    c.Close();
  }
}

}  // namespace

namespace {

// Audio is timed on the video's time line from its first packet, placed by arrival, and stays
// beside the video (and never steps back) once RTCP sender reports of both have come.
TEST(LiveTiming, AudioIsBesideTheVideoFromItsFirstPacketAndAfterSenderReports) {
  rtsp::ClientSettings settings;
  // Interleaved packets share one ordered connection, so datagram loss or reordering cannot
  // disturb the strictly rising times checked below.
  settings.Transport = rtsp::Transport::TCP;
  Session s;
  StartSession(s, CameraOptions("h264", "pcmu"), settings);
  if (HasFatalFailure()) return;
  const rtsp::Media* video = &s.Described.Desc.Medias[0];
  rtsp::Client& c = *s.Client;
  ASSERT_TRUE(c.SetupAll(s.Described.Desc.BaseURL, s.Described.Desc.Medias));
  std::mutex mu;
  std::condition_variable cv;
  // Written by the callback and read by the test, like pairs, so both are touched only under mu.
  std::optional<int64_t> lastVideo;                // 90 kHz
  std::vector<std::pair<int64_t, int64_t>> pairs;  // audio (8 kHz), the video's then
  ASSERT_TRUE(
      c.OnPacketRTPAny([&](const rtsp::Media& m, const rtsp::Format&, const rtsp::RTPPacket& p) {
        std::lock_guard lock(mu);
        if (&m == video) {
          // A video packet without a time leaves the previous value in place.
          if (auto pts = c.PacketPTS(m, p)) lastVideo = pts;
          return;
        }
        // Earlier audio is dropped before PacketPTS is called, because the first media timed would
        // otherwise become the reference.
        if (!lastVideo) return;  // video is the reference
        auto pts = c.PacketPTS(m, p);
        if (!pts) return;
        pairs.emplace_back(*pts, *lastVideo);
        cv.notify_all();
      }));
  ASSERT_TRUE(c.Play());
  std::unique_lock lock(mu);
  // GStreamer sends sender reports every few seconds: 8 s of sound covers some.
  ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return !pairs.empty(); }));
  const int64_t first = pairs.front().first;
  // Audio ticks run at 8000 a second, so 8 * 8000 = 64000 ticks are 8 s of sound measured from the
  // first pair, not 8 s of waiting.
  ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return pairs.back().first - first >= 8 * 8000; }));
  for (size_t i = 0; i < pairs.size(); ++i) {
    const auto [audio, videoThen] = pairs[i];
    // Each side is turned into seconds by its own clock rate. Audio at 64000 is 8.0 s and video at
    // 738000 is 8.2 s, so that pair passes with a gap of 0.2 s.
    EXPECT_NEAR(static_cast<double>(audio) / 8000, static_cast<double>(videoThen) / 90000, 0.5)
        << i;
    if (i > 0) {
      // Strictly greater, so two audio packets with the same time fail as well as a step back.
      EXPECT_GT(audio, pairs[i - 1].first) << i;
    }
  }
  // The callback locks mu for each packet, so keeping it through Close would leave a running
  // callback blocked.
  lock.unlock();
  c.Close();
}

}  // namespace
