#include "media/mpegts/duration.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "media/mpegts/memory_sink_testing.h"
#include "media/mpegts/writer.h"

namespace mpegts {
namespace {

using test::MemorySink;

// frames pictures 40 ms apart in the given presentation order; each picture's payload is
// padding bytes of the given size.
std::vector<uint8_t> Stream(int frames, int64_t pts0, size_t pictureSize, bool reorder) {
  MemorySink sink;
  Writer w(sink, {{0x100, CodecKind::kH264, {}}, {0x101, CodecKind::kMpeg4Audio, {2, 8000, 1}}});
  std::vector<uint8_t> idr(pictureSize, 0x11), p(pictureSize, 0x22);
  idr[0] = 0x65;
  p[0] = 0x41;
  for (int i = 0; i < frames; ++i) {
    // With reordering, pictures 1 and 2 swap places: presentation times come out of order.
    int shown = reorder && i % 3 == 1 ? i + 1 : reorder && i % 3 == 2 ? i - 1 : i;
    if (shown >= frames) shown = i;
    int64_t pts = pts0 + shown * 3600;
    std::vector<std::span<const uint8_t>> au{i == 0 ? std::span<const uint8_t>(idr)
                                                    : std::span<const uint8_t>(p)};
    EXPECT_TRUE(w.WriteH264(0, pts, pts0 + i * 3600 - 3600, au));
    if (i % 5 == 0) {
      std::vector<uint8_t> aac = {0x21, 0x10};
      std::vector<std::span<const uint8_t>> aus{aac};
      EXPECT_TRUE(w.WriteMpeg4Audio(1, pts, aus));
    }
  }
  return sink.Data;
}

TEST(DurationTest, FromTheFirstToThePictureAfterTheLast) {
  struct Case {
    int Frames;
    int64_t Pts0;
    size_t Size;
    bool Reorder;
    double Want;
  } cases[] = {
      {10, 0, 100, false, 0.4},
      {1500, 90000, 100, false, 60.0},
      {1500, 90000, 2000, true, 60.0},  // ends far apart: only the two ends are read
      {25, (int64_t{1} << 33) - 3600 * 5, 100, false, 1.0},  // the clock wraps inside
  };
  for (const auto& c : cases) {
    auto ts = Stream(c.Frames, c.Pts0, c.Size, c.Reorder);
    size_t headLen = std::min<size_t>(ts.size(), 256 << 10);
    size_t tailAt = ts.size() > (512 << 10) ? ts.size() - (512 << 10) : 0;
    auto d = StreamDuration(std::span(ts).first(headLen), std::span(ts).subspan(tailAt), tailAt);
    ASSERT_TRUE(d) << c.Frames << " bytes " << ts.size();
    EXPECT_NEAR(*d, c.Want, 1e-9) << c.Frames;
    // The file form reads the same two ends.
    auto path = std::filesystem::temp_directory_path() /
                ("orv_duration_" + std::to_string(getpid()) + ".ts");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(ts.data()), static_cast<std::streamsize>(ts.size()));
    auto fd = FileDuration(path);
    std::filesystem::remove(path);
    ASSERT_TRUE(fd && *fd);
    EXPECT_NEAR(**fd, c.Want, 1e-9);
  }
}

TEST(DurationTest, NothingWithoutVideo) {
  EXPECT_FALSE(StreamDuration({}, {}, 0));
  std::vector<uint8_t> junk(188 * 4, 0x47);
  EXPECT_FALSE(StreamDuration(junk, junk, 0));
  EXPECT_FALSE(FileDuration("/nonexistent/x.ts"));
}

}  // namespace
}  // namespace mpegts
