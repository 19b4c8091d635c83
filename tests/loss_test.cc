// Packet loss through the real UDP path: the fake server plays a GStreamer capture (two slices
// per picture, small packets) over UDP with chosen packets left out; the client reorders and
// delivers, the recording operation depacketises. What is stored must be exactly what arrived
// of each access unit (whole NAL units, and the beginning of a slice cut short), and the
// transport stream the reader's muxer makes of it must decode with ffmpeg to the last picture.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/h264/bit_writer_testing.h"
#include "media/h264/dts_extractor.h"
#include "media/h264/sps.h"
#include "media/rtp/depacketizer_h264.h"
#include "media/rtp/reader.h"
#include "media/rtsp/client.h"
#include "reader/internal/processor/h264-aac_muxer.h"
#include "tests/support/fake_rtsp_server.h"
#include "writer/internal/ingest/formats/process.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using AccessUnit = std::vector<Bytes>;

std::vector<Bytes> readCapture(const std::string& file) {
  const char* src = std::getenv("ORV_SOURCE_DIR");
  std::ifstream in(std::filesystem::path(src ? src : ".") / "media/rtp/testdata" / file,
                   std::ios::binary);
  Bytes data((std::istreambuf_iterator<char>(in)), {});
  std::vector<Bytes> packets;
  for (rtp::ByteReader r(data); !r.Empty();) {
    auto len = r.U16();
    auto frame = len ? r.Bytes(*len) : std::nullopt;
    if (!frame) break;
    packets.emplace_back(frame->begin(), frame->end());
  }
  return packets;
}

struct Stored {
  int64_t Pts;
  AccessUnit Au;
};

// Plays the capture without the packets in lost and returns what the recording path stored.
std::vector<Stored> record(const std::vector<Bytes>& packets, const std::vector<size_t>& lost,
                           size_t want) {
  std::vector<Stored> stored;
  auto server =
      tests::FakeRTSPServer::Start([](const rtsp::Request& r) { return tests::StandardCamera(r); });
  EXPECT_TRUE(server) << server.error().Text();
  if (!server) return stored;
  auto u = rtsp::ParseURL((*server)->URL());
  rtsp::ClientSettings settings;
  settings.Transport = rtsp::Transport::UDP;
  settings.ReadTimeout = 5s;
  std::optional<rtsp::DescribeResult> d;  // outlives the client
  rtsp::Client client(settings);
  EXPECT_TRUE(client.Start(u->Scheme, u->HostPort()));
  auto described = client.Describe(*u);
  EXPECT_TRUE(described) << described.error().Text();
  if (!described) return stored;
  d = std::move(*described);
  const rtsp::Media& media = d->Desc.Medias.at(0);
  EXPECT_TRUE(client.Setup(d->Desc.BaseURL, media));
  auto setup = (*server)->WaitForRequest("SETUP", 1s);
  auto transport = rtsp::ParseTransportHeader(setup->Header.Get("Transport").value_or(""));
  uint16_t port = transport->ClientPorts->first;

  auto dec = rtp::H264Depacketizer::Create({});
  writer::ingest::formats::ClientTimer timer(client);
  std::mutex mu;
  std::condition_variable cv;
  EXPECT_TRUE(client.OnPacketRTP(
      media, *media.Formats.at(0),
      [&](const rtsp::Media& m, const rtsp::Format&, const rtsp::RTPPacket& pkt) {
        auto got = writer::ingest::formats::ProcessH264(timer, m, **dec, pkt);
        EXPECT_TRUE(got) << got.error().Text();
        if (!got || !got->Value) return;
        std::lock_guard lock(mu);
        stored.push_back({got->Pts, std::move(*got->Value)});
        cv.notify_all();
      }));
  EXPECT_TRUE(client.Play());
  for (size_t i = 0; i < packets.size(); ++i) {
    if (std::ranges::find(lost, i) != lost.end()) continue;
    EXPECT_TRUE((*server)->SendUDP(port, packets[i]));
  }
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return stored.size() >= want; }))
      << stored.size() << " of " << want;
  lock.unlock();
  client.Close();
  return stored;
}

// Decodes the access units as the reader converts them; the number of pictures ffmpeg gives,
// or -1 when it stopped with an error.
int decodedPictures(const std::vector<Stored>& stored) {
  auto dir = std::filesystem::temp_directory_path() / ("loss_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  reader::processor::H264ParameterSets sets;
  reader::processor::Mpeg4AudioDescription audio;
  reader::processor::MpegtsMuxer m;
  m.FileName = (dir / "a.ts").string();
  m.H264Format = &sets;
  m.Mpeg4AudioFormat = &audio;
  EXPECT_TRUE(m.Initialize());
  for (const Stored& s : stored) EXPECT_TRUE(m.WriteH264(s.Pts, s.Au));
  EXPECT_TRUE(m.Close());
  std::string cmd = "ffmpeg -nostdin -v quiet -i '" + m.FileName + "' -f framemd5 - 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  int frames = 0;
  char line[512];
  while (p != nullptr && fgets(line, sizeof line, p) != nullptr) frames += line[0] != '#';
  int st = p != nullptr ? pclose(p) : -1;
  std::filesystem::remove_all(dir);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? frames : -1;
}

// How much of an access unit survives: part index and the bytes kept of it (0: none).
struct Cut {
  size_t Part;
  size_t Keep;
};

struct LossCase {
  const char* Name;
  std::vector<size_t> Lost;  // packet indices in the capture
  size_t Unit;               // the access unit they belong to
  std::vector<Cut> Cuts;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.Name; }

// The capture, by packet index: access unit 0 (IDR) is 0 STAP-A [AUD SPS PPS], 1-3 SEI, 4
// STAP-A [SPS PPS], 5-6 first slice, 7 STAP-A [SPS PPS], 8-9 second slice; then P pictures of
// an AUD and two slices each, the first slice either fragmented or in a STAP-A with the AUD.
// A first fragment carries the NAL header and 286 bytes of the slice.
constexpr size_t kFirstFragment = 287;
constexpr size_t kPictures = 20;

class Loss : public testing::TestWithParam<LossCase> {};

TEST_P(Loss, StoresWhatArrivedAndDecodes) {
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffmpeg";
  const auto& c = GetParam();
  const std::vector<Bytes> packets = readCapture("h264_slices.rtp");
  ASSERT_EQ(packets.size(), 94u);
  const std::vector<Stored> whole = record(packets, {}, kPictures);
  ASSERT_EQ(whole.size(), kPictures);
  const std::vector<Stored> got = record(packets, c.Lost, kPictures);
  ASSERT_EQ(got.size(), kPictures);

  for (size_t i = 0; i < kPictures; ++i) {
    SCOPED_TRACE("access unit " + std::to_string(i));
    EXPECT_EQ(got[i].Pts, whole[i].Pts);
    AccessUnit want;
    for (size_t part = 0; part < whole[i].Au.size(); ++part) {
      const Bytes& nalu = whole[i].Au[part];
      size_t keep = nalu.size();
      if (i == c.Unit) {
        for (const Cut& cut : c.Cuts) {
          if (cut.Part == part) keep = cut.Keep;
        }
      }
      if (keep > 0) want.emplace_back(nalu.begin(), nalu.begin() + static_cast<long>(keep));
    }
    EXPECT_EQ(got[i].Au, want);
  }
  // Concealed, not stopped: every stored picture comes out of the decoder.
  EXPECT_EQ(decodedPictures(got), static_cast<int>(kPictures));
}

INSTANTIATE_TEST_SUITE_P(
    Drops, Loss,
    testing::Values(
        LossCase{"None", {}, 0, {}},
        // The middle fragment of a P slice: its beginning holds the slice header.
        LossCase{"FragmentOfP", {50}, 9, {{2, kFirstFragment}}},
        // The same in the second slice of an IDR picture: the group of pictures is not lost.
        LossCase{"FragmentOfIdr", {57}, 10, {{8, kFirstFragment}}},
        // A STAP-A with the delimiter and the first slice: the second slice is kept.
        LossCase{"StapAWithSlice", {40}, 7, {{0, 0}, {1, 0}}},
        // The repeated parameter sets in front of the first IDR slice.
        LossCase{"StapAOfParameterSets", {4}, 0, {{4, 0}, {5, 0}}},
        // The first fragment of a slice: the rest of it has nothing to join.
        LossCase{"FirstFragment", {44}, 8, {{1, 0}}},
        // The marked last packet: the picture ends where the next timestamp begins.
        LossCase{"MarkedLastPacket", {14}, 1, {{2, kFirstFragment}}}),
    [](const auto& info) { return std::string(info.param.Name); });

// The reader's side reads no further into a slice than its header: the DTS extractor takes an
// access unit whose slice is cut right after the header.
TEST(LossReader, DtsExtractorTakesACutSlice) {
  h264::test::BitWriter sps;  // Main profile, POC type 0 with 8-bit lsb, may reorder
  sps.Bits(77, 8).Bits(0, 8).Bits(30, 8).UE(0).UE(0).UE(0).UE(4).UE(2).Flag(false).UE(19).UE(14);
  sps.Flag(true).Flag(true).Flag(false).Flag(false).Trailing();
  auto slice = [](bool idr, uint32_t poc) {
    h264::test::BitWriter w;
    w.UE(0).UE(idr ? 7 : 5).UE(0).Bits(0, 4);
    if (idr) w.UE(0);
    w.Bits(poc, 8);
    return w.Nalu(idr ? 0x65 : 0x41);  // cut here: the rest of the header and all data lost
  };
  const Bytes spsNalu = sps.Nalu(0x67);
  h264::DtsExtractor x;
  const Bytes idr = slice(true, 0), p1 = slice(false, 2), p2 = slice(false, 4);
  std::vector<std::span<const uint8_t>> au = {spsNalu, idr};
  EXPECT_TRUE(x.Extract(au, 0).has_value());
  for (auto [nalu, pts] : {std::pair{&p1, 3600}, std::pair{&p2, 7200}}) {
    std::vector<std::span<const uint8_t>> next = {*nalu};
    auto dts = x.Extract(next, pts);
    EXPECT_TRUE(dts.has_value()) << dts.error().Text();
  }
}

}  // namespace
