/*
 * Runs BufferedWriter on real descriptors: one test compares a file with the bytes written, the
 * other follows a device error through later calls.
 */
#include "reader/internal/processor/buffered_writer.h"

#include "reader/internal/processor/helpers_testing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace reader::processor {
namespace {

// The same bytes cut into pieces of different sizes reach the file unchanged, whatever the
// pieces are: smaller than the buffer, exactly one buffer, several buffers.
class BufferedWriterTest : public test::TempDirTest {};

constexpr size_t kSize = 4096;

TEST_F(BufferedWriterTest, AnyCutGivesTheSameFile) {
  std::vector<uint8_t> data(50000);
  // i * 7 alone repeats every 256 bytes; i / 251 breaks that, so byte 0 is 0 but byte 4096 is 16,
  // and a lost or repeated buffer shows.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  const std::vector<std::vector<size_t>> cuts = {
      {188}, {1}, {4095, 1}, {4096}, {4097}, {10000, 3, 188}, {50000},
  };
  const std::string path = dir_ + "/out";
  for (const std::vector<size_t>& cut : cuts) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    BufferedWriter b(fd, path, kSize);
    size_t pos = 0;
    for (size_t k = 0; pos < data.size(); ++k) {
      // The sizes repeat in turn and the last piece is clipped: {10000, 3, 188} ends with 9236
      // bytes.
      size_t n = std::min(cut[k % cut.size()], data.size() - pos);
      ASSERT_TRUE(b.Write(std::span(data).subspan(pos, n)));
      pos += n;
    }
    // The tail may still sit in the buffer, so the file is complete only after this.
    ASSERT_TRUE(b.Flush());
    ::close(fd);
    EXPECT_EQ(test::ReadFile(path), data) << "first cut " << cut[0];
  }
}

TEST_F(BufferedWriterTest, FirstErrorIsKept) {
  int fd = ::open("/dev/full", O_WRONLY);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  BufferedWriter b(fd, "/dev/full", kSize);
  std::vector<uint8_t> small(100, 1);
  EXPECT_TRUE(b.Write(small));  // only buffered
  EXPECT_FALSE(b.FirstError());
  std::vector<uint8_t> big(5000, 2);
  // 5000 bytes exceed the whole buffer, so this call must reach the device, which refuses with
  // ENOSPC.
  auto st = b.Write(big);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "write /dev/full: No space left on device");
  ASSERT_TRUE(b.FirstError());
  EXPECT_TRUE(st.error().Is(*b.FirstError()));
  // Flush must report the kept error, not a new one or success.
  auto again = b.Flush();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(*b.FirstError()));
  ::close(fd);
}

}  // namespace
}  // namespace reader::processor
