/*
 * Checks the segment format byte for byte, how many writes reach a sink, and how files are
 * created, locked and closed. Two sinks stand in for a file: RecordingSink keeps the size of each
 * write and can fail at a chosen one, while PiecesSink keeps the addresses it was given, which
 * shows whether data was copied on the way. The remaining tests use real files in a TempDir,
 * because truncation, modes and locks exist only there.
 */
#include "writer/pkg/storage/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "writer/pkg/storage/file_manager.h"
#include "writer/pkg/storage/segment_file.h"
#include "writer/pkg/storage/storage_testing.h"

namespace writer::storage {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

// Records the size of every write; fails the write numbered fail_at (from 0) with error.
class RecordingSink : public ByteSink {
 public:
  // WritePieces is not overridden, so pieces arrive here joined by ByteSink as a single Write and
  // count as one entry in sizes.
  explicit RecordingSink(std::optional<int> fail_at = std::nullopt) : fail_at_(fail_at) {}
  support::Status Write(std::span<const uint8_t> data) override {
    // The number of sizes kept so far is the index of the current write. The failing write is
    // counted too, but its bytes are not kept, so after a failure at 1 sizes holds two entries.
    if (fail_at_ && static_cast<int>(sizes.size()) == *fail_at_) {
      sizes.push_back(data.size());
      return support::Fail(error);
    }
    sizes.push_back(data.size());
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }
  std::vector<size_t> sizes;
  Bytes bytes;
  support::Error error{"disk full"};

 private:
  std::optional<int> fail_at_;
};

// With ORV_UPDATE_GOLDEN set, prints bytes as an initialiser to paste over a deliberate change.
void maybePrintGolden(const Bytes& bytes) {
  if (std::getenv("ORV_UPDATE_GOLDEN") == nullptr) return;
  for (size_t i = 0; i < bytes.size(); ++i)
    std::printf("0x%02x,%s", bytes[i], i % 12 == 11 ? "\n" : " ");
  std::printf("\n");
}

// Goes through WriteInt32 and Write directly, giving the int32 length and then the bytes that open
// a segment file.
support::Status writeStreamID(ByteSink& w, std::string_view id) {
  ORV_RETURN_IF_ERROR(WriteInt32(w, static_cast<int32_t>(id.size())));
  return w.Write({reinterpret_cast<const uint8_t*>(id.data()), id.size()});
}

TEST(SegmentWriterTest, WorkedExampleByteForByteOnDisk) {
  test::TempDir dir;
  std::string path = dir.Join("14-05-00_01-04-2025_videoFragment_0.tavex");
  auto file = File::Create(path);
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  Segment seg = test::WorkedSegment();
  // The calls follow the order of the format, stream ID, header, record: each one only appends,
  // and nothing checks the order.
  ASSERT_TRUE(writeStreamID(*file, test::kWorkedStreamID));
  ASSERT_TRUE(WriteHeader(*file, seg));
  ASSERT_TRUE(WriteInterleavedPacket(*file, seg));
  ASSERT_TRUE(file->Close());

  Bytes written = test::ReadAll(path);
  maybePrintGolden(written);
  EXPECT_THAT(written, ElementsAreArray(test::kWorkedFile));
}

TEST(SegmentWriterTest, HeaderAndRecordReachTheSinkInTwoWritesEach) {
  RecordingSink sink;
  Segment seg = test::WorkedSegment();
  seg.Packets = {seg.Packet, seg.Packet};  // never stored
  ASSERT_TRUE(WriteHeader(sink, seg));
  ASSERT_TRUE(WriteInterleavedPacket(sink, seg));
  // The header body of 29 bytes is two length fields of 4 and 21 bytes of text. The record body of
  // 30 is 4 for the packet count, 1 for the type, 8 for the time, 4 for the count or length that
  // follows, and 13 of payload.
  EXPECT_THAT(sink.sizes, ElementsAre(4, 29, 4, 30));
  // No stream ID was written to this sink, so the comparison starts after the 8 bytes that it
  // takes up in the worked file.
  EXPECT_THAT(sink.bytes, ElementsAreArray(test::kWorkedFile.begin() + 8, test::kWorkedFile.end()));
}

// Copies what it is given; for each write, where its pieces were.
class PiecesSink : public ByteSink {
 public:
  support::Status Write(std::span<const uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    // The addresses are for comparing only. Those of lengths and fixed fields point into arrays on
    // the stack of the writing function and are no longer valid once it returns.
    writes.push_back({data.data()});
    return {};
  }
  support::Status WritePieces(std::span<const std::span<const uint8_t>> pieces) override {
    writes.emplace_back();
    for (auto piece : pieces) {
      bytes.insert(bytes.end(), piece.begin(), piece.end());
      writes.back().push_back(piece.data());
    }
    return {};
  }
  Bytes bytes;
  std::vector<std::vector<const uint8_t*>> writes;
};

// The record as one Buffer lays it out: its length, packet count 1, the packet.
Bytes recordInOneBuffer(const InterleavedPacket& pkt) {
  // Uses WritePacket, not the code that writes in pieces, so the expected bytes come from a
  // separate path. The body is built first because its size has to stand in front of it.
  Buffer body;
  EXPECT_TRUE(WriteInt32(body, 1));
  EXPECT_TRUE(WritePacket(body, pkt));
  Buffer record;
  EXPECT_TRUE(WriteInt32(record, static_cast<int32_t>(body.bytes().size())));
  EXPECT_TRUE(record.Write(body.bytes()));
  return record.bytes();
}

// An access unit's NAL units reach a sink that takes pieces where they are, with the record's
// bytes unchanged, for any count of NAL units, also past those that fit the pieces on the stack.
TEST(SegmentWriterTest, AccessUnitRecordPointsIntoTheNalUnits) {
  // 64 is the last count that goes out in pieces and 65 the first that is laid out in a Buffer; 0
  // gives a body of the fixed fields alone.
  for (size_t count : {0, 1, 3, 64, 65, 300}) {
    SCOPED_TRACE(count);
    Segment seg;
    seg.Packet.Type = kH264AccessUnit;
    // A negative time whose bytes nearly all differ, 0xfefdfcfbfaf9f8f8 in two's complement, so a
    // wrong byte order or a lost sign shows.
    seg.Packet.Pts = -0x0102030405060708;
    for (size_t i = 0; i < count; ++i) {
      // Sizes run from 1 to 1500 bytes, with an empty unit at 3, 10, 17 and so on: unit 1 has 38
      // bytes. Each unit is filled with its own index, cut to a byte, so swapped units are
      // noticed.
      seg.Packet.H264AUs.push_back(Bytes(i % 7 == 3 ? 0 : 1 + i * 37 % 1500, uint8_t(i)));
    }
    PiecesSink pieces;
    ASSERT_TRUE(WriteInterleavedPacket(pieces, seg));
    EXPECT_EQ(pieces.bytes, recordInOneBuffer(seg.Packet));
    RecordingSink joined;
    ASSERT_TRUE(WriteInterleavedPacket(joined, seg));
    EXPECT_EQ(joined.bytes, recordInOneBuffer(seg.Packet));
    EXPECT_EQ(joined.sizes.size(), 2u);  // the length, then the body
    ASSERT_EQ(pieces.writes.size(), 2u);
    if (count > 64) continue;  // laid out in one buffer
    // Length, fixed fields, then each NAL unit's length and the NAL unit itself, not a copy.
    ASSERT_EQ(pieces.writes[1].size(), 1 + 2 * count);
    for (size_t i = 0; i < count; ++i) {
      // Piece 0 holds the fixed fields, then each unit takes two pieces, length and data. Unit 0
      // is therefore piece 2 and unit 1 piece 4.
      EXPECT_EQ(pieces.writes[1][2 + 2 * i], seg.Packet.H264AUs[i].data());
    }
  }
}

TEST(SegmentWriterTest, PacketLayoutByType) {
  // The time of -2 is stored as 0xfe followed by seven 0xff, the low byte first.
  InterleavedPacket audio{
      .Type = kAudioSamples, .Pts = -2, .H264AUs = {{0x01}}, .LPCMSamples = {0xd5, 0x55}};
  InterleavedPacket no_nalus{
      .Type = kH264AccessUnit, .Pts = 0x0102030405060708, .H264AUs = {}, .LPCMSamples = {0x09}};
  // One unit of no bytes is not the same as no units: it is stored as a count of 1 and a length of
  // 0.
  InterleavedPacket empty_nalu{
      .Type = kH264AccessUnit, .Pts = 1, .H264AUs = {{}}, .LPCMSamples = {}};
  InterleavedPacket h265{
      .Type = kH265AccessUnit, .Pts = 1, .H264AUs = {{0x40, 0x01}, {0x26}}, .LPCMSamples = {9}};
  struct Case {
    const char* Name;
    InterleavedPacket Pkt;
    Bytes Want;
  } cases[] = {
      // Type 23 stores only the samples; NAL units are not looked at.
      {"audio",
       audio,
       {23, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0, 0xd5, 0x55}},
      // Type 2 stores only the NAL units; samples are not looked at.
      {"no NAL units", no_nalus, {2, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0}},
      {"empty NAL unit", empty_nalu, {2, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      // Type 3 as type 2.
      {"H.265", h265, {3, 1, 0, 0, 0, 0,    0,    0, 0, 2, 0, 0,
                       0, 2, 0, 0, 0, 0x40, 0x01, 1, 0, 0, 0, 0x26}},
  };
  // WritePacket is called directly, so the expected bytes start at the type, without the record
  // length and packet count.
  for (const Case& c : cases) {
    Buffer buf;
    ASSERT_TRUE(WritePacket(buf, c.Pkt)) << c.Name;
    EXPECT_EQ(buf.bytes(), c.Want) << c.Name;
  }
}

TEST(SegmentWriterTest, UnknownTypeWritesNothing) {
  test::TempDir dir;
  std::string path = dir.Join("seg.tavex");
  auto file = File::Create(path);
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  Segment seg = test::WorkedSegment();
  ASSERT_TRUE(WriteHeader(*file, seg));
  // File does not buffer, so the header can be read back while the file is still open.
  Bytes before = test::ReadAll(path);
  for (uint8_t type : {0, 7, 22, 255}) {
    seg.Packet.Type = type;
    // An unknown type is not an access unit, so the record is assembled in a Buffer first. The
    // failure comes there, before the record length is written to the file.
    auto status = WriteInterleavedPacket(*file, seg);
    ASSERT_FALSE(status) << int{type};
    EXPECT_EQ(status.error().Text(), "неизвестный тип пакета: " + std::to_string(type));
    // Here WritePacket has no Buffer in between, so the type has to be checked before the first
    // byte goes out.
    RecordingSink sink;
    EXPECT_FALSE(WritePacket(sink, seg.Packet));
    EXPECT_TRUE(sink.sizes.empty());
  }
  EXPECT_EQ(test::ReadAll(path), before);
}

TEST(SegmentWriterTest, StopsAtTheFirstFailingWriteAndReturnsItsError) {
  Segment seg = test::WorkedSegment();
  // Write 0 is the length and write 1 the body. A total of fail_at + 1 writes shows that nothing
  // was tried after the failure.
  for (int fail_at : {0, 1}) {
    RecordingSink record_sink(fail_at);
    auto status = WriteInterleavedPacket(record_sink, seg);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().Is(record_sink.error));
    EXPECT_EQ(status.error().Text(), "disk full");
    EXPECT_EQ(record_sink.sizes.size(), static_cast<size_t>(fail_at + 1));

    RecordingSink header_sink(fail_at);
    status = WriteHeader(header_sink, seg);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().Is(header_sink.error));
    EXPECT_EQ(header_sink.sizes.size(), static_cast<size_t>(fail_at + 1));
  }
}

TEST(SegmentFileTest, CreateEmptiesAnExistingFileWithModeLessUmask) {
  test::TempDir dir;
  std::string path = dir.Join("seg.tavex");
  // A known mask makes the expected mode certain: 0666 less 022 is 0644.
  mode_t old_mask = ::umask(022);
  {
    auto first = File::Create(path);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->Write(Bytes{1, 2, 3}));
  }
  auto again = File::Create(path);
  ::umask(old_mask);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(test::ReadAll(path).empty());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_TRUE(again->Close());
  // Close leaves no valid descriptor behind, and Write checks for that itself and reports EBADF
  // without a system call.
  auto after_close = again->Write(Bytes{1});
  ASSERT_FALSE(after_close);
  EXPECT_EQ(after_close.error().Text(), "write " + path + ": Bad file descriptor");

  auto missing = File::Create(dir.Join("no/such/dir/seg.tavex"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "open " + dir.Join("no/such/dir/seg.tavex") + ": No such file or directory");
}

// The writer's lock is on the file from before its name appears until it is closed; a taken
// name is refused, never emptied.
TEST(SegmentFileTest, CreateSegmentFileIsExclusiveAndLockedUntilClosed) {
  test::TempDir dir;
  const std::string res = dir.Join("data/cam1/640-480");
  ASSERT_TRUE(MkdirAll(dir.Join("data")));
  ASSERT_TRUE(MakeResolutionDir(res));
  const std::string path = res + "/14-05-00_01-04-2025_videoFragment_0.tavex";
  // An flock lock belongs to the open file description, so a second open conflicts with the first
  // even within one process. A shared request is refused only while an exclusive lock is held; if
  // it is granted, it ends when fd closes on return.
  auto lockedByOther = [&] {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd && ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  };
  auto fd = CreateSegmentFile(path);
  ASSERT_TRUE(fd) << fd.error().Text();
  EXPECT_TRUE(lockedByOther());
  ASSERT_EQ(::write(fd->get(), "abc", 3), 3);
  auto again = CreateSegmentFile(path);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrFileExists())) << again.error().Text();
  // The three bytes are still there, so the refused call did not truncate the file.
  EXPECT_EQ(test::ReadAll(path).size(), 3u);
  (void)fd->reset();
  EXPECT_FALSE(lockedByOther());
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(res))
    names.push_back(e.path().filename());
  // Only the final name may be left, with no temporary one beside it.
  EXPECT_EQ(names, std::vector<std::string>{"14-05-00_01-04-2025_videoFragment_0.tavex"});
}

}  // namespace
}  // namespace writer::storage
