/*
 * Tests the reading of segment files by building inputs byte by byte, walking them and comparing
 * packets, failing step and error text with what is expected. Build and the small functions over
 * it nest packets in records and records in a file, each level adding its own length or count, so
 * a test can make one of them lie. walk() feeds such bytes through ChoppedSource into
 * ReadSegmentFile, while Collect keeps what the hooks received, also when the walk fails later.
 * Other tests read a real file through FileSource, or call the field readers directly on a
 * MemorySource.
 */
#include "reader/internal/unpacker/unpack.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "writer/pkg/storage/storage_testing.h"

namespace reader::unpacker {
namespace {

using testing::ElementsAre;
using writer::storage::Bytes;
using writer::storage::InterleavedPacket;

// Little-endian test input, field by field.
class Build {
 public:
  Build& u8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  // The cast to unsigned turns a negative length into its two's complement bytes, so -1 goes out
  // as ff ff ff ff. Tests of negative lengths and counts rest on this.
  Build& i32(int32_t v) { return le(static_cast<uint32_t>(v), 4); }
  Build& i64(int64_t v) { return le(static_cast<uint64_t>(v), 8); }
  Build& raw(std::string_view s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  Build& raw(const Bytes& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  // The length is counted in bytes and taken from s itself, so this prefix is truthful. A lying
  // one is built with i32() followed by raw() of a different size.
  Build& text(std::string_view s) { return i32(static_cast<int32_t>(s.size())).raw(s); }
  Build& block(const Bytes& b) { return i32(static_cast<int32_t>(b.size())).raw(b); }
  Bytes bytes;

 private:
  // Emits the n low bytes of v, lowest first: 29 with n = 4 gives 1d 00 00 00. Every multi-byte
  // field of the test input passes through here.
  Build& le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
};

// With the defaults the body is 4 + 19 + 4 + 2 = 29 bytes, the length that the "header body cut"
// case declares by hand.
Bytes headerBody(std::string_view date = "14-05-00_01-04-2025", std::string_view duration = "60") {
  return Build().text(date).text(duration).bytes;
}
// One packet of Type 2: 1 byte of Type, 8 of Pts, 4 of count, then 4 plus its size for each NAL
// unit. A single two-byte unit thus makes 19 bytes.
Bytes h264(int64_t pts, const std::vector<Bytes>& nalus) {
  Build b;
  b.u8(2).i64(pts).i32(static_cast<int32_t>(nalus.size()));
  for (const Bytes& n : nalus) b.block(n);
  return b.bytes;
}
// Type 23 carries one length-prefixed block and no count, so the packet is 13 bytes plus the
// samples.
Bytes audio(int64_t pts, const Bytes& samples) {
  return Build().u8(23).i64(pts).block(samples).bytes;
}
// count is written as given and not derived from packets, so a record can promise more than it
// holds, as record(2, {au}) does, or carry a count of 0 or below in front of real bytes.
Bytes record(int32_t count, const std::vector<Bytes>& packets) {
  Build b;
  b.i32(count);
  for (const Bytes& p : packets) b.raw(p);
  return b.bytes;
}
// StreamID, header and records, each with its own length in front.
Bytes file(const std::vector<Bytes>& records, const Bytes& header = headerBody(),
           std::string_view id = "cam1") {
  // block() puts the length in front of the header and of each record. An empty header or record
  // is still written, as a length of 0 with nothing behind it.
  Build b;
  b.text(id).block(header);
  for (const Bytes& r : records) b.block(r);
  return b.bytes;
}
// Takes a by value, so the caller's bytes stay as they were and one good file can serve several
// cases.
Bytes plus(Bytes a, const Bytes& tail) {
  a.insert(a.end(), tail.begin(), tail.end());
  return a;
}

// Hands out at most chunk bytes per Read, to show results do not depend on how reads are cut.
class ChoppedSource : public ByteSource {
 public:
  // chunk must be at least 1, since a Read that returns 0 means the end of the data. Remaining and
  // Borrow keep their base versions and answer nothing, so a walk over this source has to get its
  // bytes through Read. data must outlive the object.
  ChoppedSource(std::span<const uint8_t> data, size_t chunk) : inner_(data), chunk_(chunk) {}
  support::Result<size_t> Read(std::span<uint8_t> out) override {
    return inner_.Read(out.first(std::min(out.size(), chunk_)));
  }

 private:
  MemorySource inner_;
  size_t chunk_;
};

// Overrides OnPacket but not OnPacketView, so each packet arrives as a copy that owns its blocks
// and may be moved away. The packets therefore stay valid after the walk, when the record they
// came from is gone.
class Collect : public SegmentVisitor {
 public:
  support::Status OnStreamID(const std::string& id) override {
    stream_id = id;
    return {};
  }
  support::Status OnHeader(const writer::storage::Segment& h, int64_t d) override {
    header = h;
    duration = d;
    return {};
  }
  support::Status OnPacket(InterleavedPacket& p) override {
    packets.push_back(std::move(p));
    return {};
  }
  // Optional, so that an empty camera name can be told from a hook that was not called.
  std::optional<std::string> stream_id;
  std::optional<writer::storage::Segment> header;
  int64_t duration = 0;
  std::vector<InterleavedPacket> packets;
};

// Outcome of one walk together with what the visitor saw. Seen is meaningful on failure too: it
// holds whatever was delivered before the error.
struct Walk {
  std::expected<SegmentFileSummary, ReadError> Result;
  Collect Seen;
};

// The default chunk is the largest size_t, so std::min leaves each read at the size the reader
// asked for.
Walk walk(std::span<const uint8_t> bytes, size_t chunk = std::numeric_limits<size_t>::max()) {
  // The empty summary only gives Result a starting value; the walk overwrites it.
  Walk w{SegmentFileSummary{}, {}};
  ChoppedSource src(bytes, chunk);
  w.Result = ReadSegmentFile(src, w.Seen);
  return w;
}

TEST(SegmentReaderTest, WorkedExampleReadInAnyCuts) {
  // Chunks of 1 and 3 split every four-byte length over several reads, so a reader that took a
  // short read for the end of the data would fail here.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{75}}) {
    Walk w = walk(writer::storage::test::kWorkedFile, chunk);
    ASSERT_TRUE(w.Result.has_value()) << w.Result.error().Error.Text();
    EXPECT_EQ(w.Result->Records, 1);
    EXPECT_EQ(w.Result->Packets, 1);
    EXPECT_EQ(w.Seen.stream_id, "cam1");
    ASSERT_TRUE(w.Seen.header.has_value());
    EXPECT_EQ(w.Seen.header->Date, "14-05-00_01-04-2025");
    EXPECT_EQ(w.Seen.header->Duration, "60");
    EXPECT_EQ(w.Seen.duration, 60);
    EXPECT_THAT(w.Seen.packets, ElementsAre(writer::storage::test::WorkedSegment().Packet));
  }
}

TEST(SegmentReaderTest, ReadsBackWhatTheWriterWrote) {
  writer::storage::test::TempDir dir;
  std::string path = dir.Join("seg.tavex");
  writer::storage::Segment seg = writer::storage::test::WorkedSegment();
  std::vector<InterleavedPacket> written = {
      seg.Packet,
      {.Type = writer::storage::kAudioSamples,
       .Pts = 16000,
       .H264AUs = {},
       .LPCMSamples = {0xd5, 0x55, 0x00}},
      {.Type = writer::storage::kH264AccessUnit,
       .Pts = -1,
       .H264AUs = {{}, Bytes(300000, 0x41), Bytes((3 << 20) + 5, 0x25)},
       .LPCMSamples = {}},
      {.Type = writer::storage::kH264AccessUnit,
       .Pts = std::numeric_limits<int64_t>::max(),
       .H264AUs = {},
       .LPCMSamples = {}},
      {.Type = writer::storage::kH265AccessUnit,
       .Pts = 3600,
       .H264AUs = {{0x40, 0x01, 0x0c}, {0x26, 0x01, 0xaf}},
       .LPCMSamples = {}},
  };
  {
    // The inner block ends the life of f before the same path is opened for reading.
    auto f = writer::storage::File::Create(path);
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    // A StreamID length of 0 with no text behind it is a complete field, and must be read back as
    // an empty name rather than as an error.
    ASSERT_TRUE(writer::storage::WriteInt32(*f, 0));  // empty camera name
    ASSERT_TRUE(writer::storage::WriteHeader(*f, seg));
    // Each call writes one record with one packet, which is why the record count below equals
    // written.size(). Among the packets are an empty NAL unit, one of 3 MiB + 5 bytes that can't
    // fit in the 1 MiB read buffer, and Pts of -1 and the int64 maximum.
    for (const InterleavedPacket& p : written) {
      seg.Packet = p;
      ASSERT_TRUE(writer::storage::WriteInterleavedPacket(*f, seg));
    }
  }
  auto src = FileSource::Open(path);
  ASSERT_TRUE(src.has_value()) << src.error().Text();
  Collect seen;
  auto result = ReadSegmentFile(*src, seen);
  ASSERT_TRUE(result.has_value()) << result.error().Error.Text();
  EXPECT_EQ(result->Records, written.size());
  EXPECT_EQ(seen.stream_id, "");
  EXPECT_EQ(seen.duration, 60);
  EXPECT_EQ(seen.packets, written);

  auto missing = FileSource::Open(dir.Join("missing.tavex"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "open " + dir.Join("missing.tavex") + ": No such file or directory");
}

// Expected outcome of a walk: how many packets came out, and the failing step and error text
// when it failed.
struct Want {
  // Packets delivered before the walk ended, counted for failing cases as well. A bad record adds
  // none, since its packets are handed on only after all of it has parsed.
  int packets;
  // Without a value the walk must succeed. The type is written with its namespace because the
  // member takes the same name.
  std::optional<unpacker::Step> Step = std::nullopt;
  std::string Error = "";
};

TEST(SegmentReaderTest, TruncatedAndLyingFiles) {
  // 19 bytes as a packet and 23 as a record body with its count. The header-only file is 41 bytes,
  // so the good file is 41 + 4 + 23 = 68.
  const Bytes au = h264(180000, {{0x65, 0x88}});
  const Bytes good = file({record(1, {au})});
  const Bytes header_only = file({});
  // The byte is dropped after the lengths were written, so the record still declares 23 bytes
  // while 22 are there.
  Bytes cut_body = file({record(1, {au})});
  cut_body.pop_back();
  const int32_t kMax = std::numeric_limits<int32_t>::max();

  // The error text depends on where in a field the data stops. A declared body of 20 bytes with
  // none present gives "EOF", since the body is a field of its own; a Pts with 4 of its 8 bytes
  // gives "unexpected EOF". The source behind walk() doesn't tell how much is left, so the lying
  // record lengths are met by reading: 256 MiB declared with 4 bytes present, and 3 MiB with 1
  // MiB.
  struct Case {
    const char* Name;
    Bytes Input;
    unpacker::Want Want;
  } cases[] = {
      {"header only", header_only, {0}},
      {"clean end after a record", good, {1}},
      {"two records", file({record(1, {au}), record(1, {au})}), {2}},
      {"one stray byte", plus(good, {0x01}), {1, Step::kRecordLength, "unexpected EOF"}},
      {"three stray bytes", plus(good, {1, 2, 3}), {1, Step::kRecordLength, "unexpected EOF"}},
      {"body cut short", cut_body, {0, Step::kRecord, "unexpected EOF"}},
      {"body missing", plus(header_only, Build().i32(20).bytes), {0, Step::kRecord, "EOF"}},
      {"packet count 0", file({record(0, {au})}), {0}},
      {"packet count negative", file({record(-3, {au})}), {0}},
      {"NAL unit count 0", file({record(1, {Build().u8(2).i64(5).i32(0).bytes})}), {1}},
      {"NAL unit count negative", file({record(1, {Build().u8(2).i64(5).i32(-2).bytes})}), {1}},
      {"trailing bytes in a body", file({plus(record(1, {au}), {9, 9, 9})}), {1}},
      {"trailing bytes in the header", file({record(1, {au})}, plus(headerBody(), {7, 7})), {1}},
      {"audio samples", file({record(1, {audio(8000, {1, 2})})}), {1}},
      {"empty camera name", file({record(1, {au})}, headerBody(), ""), {1}},
      {"Type 7",
       file({record(1, {Build().u8(7).i64(0).i32(0).bytes})}),
       {0, Step::kPacketSegment, "unknown type of the packet: 7"}},
      {"Duration with a unit",
       file({}, headerBody("d", "60s")),
       {0, Step::kDuration, "duration \"60s\" is not a decimal integer"}},
      {"Duration empty",
       file({}, headerBody("d", "")),
       {0, Step::kDuration, "duration \"\" is not a decimal integer"}},
      {"empty file", {}, {0, Step::kStreamIDLength, "EOF"}},
      {"StreamID length cut", {4, 0}, {0, Step::kStreamIDLength, "unexpected EOF"}},
      {"StreamID cut", Build().i32(4).raw("ca").bytes, {0, Step::kStreamID, "unexpected EOF"}},
      {"header length missing", Build().text("cam1").bytes, {0, Step::kHeaderLength, "EOF"}},
      {"header body cut",
       Build().text("cam1").i32(29).raw("abc").bytes,
       {0, Step::kHeader, "unexpected EOF"}},
      {"header without Duration",
       file({}, Build().text("d").bytes),
       {0, Step::kHeaderSegment, "EOF"}},
      {"record too short for its count",
       file({{1, 0}}),
       {0, Step::kPacketSegment, "unexpected EOF"}},
      {"empty record", file({{}}), {0, Step::kPacketSegment, "EOF"}},
      {"fewer packets than counted", file({record(2, {au})}), {0, Step::kPacketSegment, "EOF"}},
      {"Pts cut",
       file({record(1, {Build().u8(2).i32(0).bytes})}),
       {0, Step::kPacketSegment, "unexpected EOF"}},
      {"NAL unit cut",
       file({record(1, {Build().u8(2).i64(0).i32(1).i32(5).raw("ab").bytes})}),
       {0, Step::kPacketSegment, "unexpected EOF"}},
      // Negative lengths, each naming its field.
      {"negative StreamID length",
       Build().i32(-1).bytes,
       {0, Step::kStreamIDLength, "StreamID length -1 is negative"}},
      {"negative header length",
       Build().text("c").i32(-29).bytes,
       {0, Step::kHeaderLength, "header length -29 is negative"}},
      {"negative record length",
       plus(good, Build().i32(-30).bytes),
       {1, Step::kRecordLength, "record length -30 is negative"}},
      {"negative Date length",
       file({}, Build().i32(-19).bytes),
       {0, Step::kHeaderSegment, "Date length -19 is negative"}},
      {"negative Duration length",
       file({}, Build().text("d").i32(-2).bytes),
       {0, Step::kHeaderSegment, "Duration length -2 is negative"}},
      {"negative NAL unit length",
       file({record(1, {Build().u8(2).i64(0).i32(1).i32(-3).bytes})}),
       {0, Step::kPacketSegment, "NAL unit length -3 is negative"}},
      {"negative sample block length",
       file({record(1, {Build().u8(23).i64(0).i32(std::numeric_limits<int32_t>::min()).bytes})}),
       {0, Step::kPacketSegment, "sample block length -2147483648 is negative"}},
      // Lengths and counts beyond the caps are refused before anything is allocated.
      {"huge StreamID length",
       Build().i32(kMax).bytes,
       {0, Step::kStreamIDLength, "StreamID length 2147483647 exceeds the limit of 65536"}},
      {"huge header length",
       Build().text("c").i32(kMaxHeaderSize + 1).bytes,
       {0, Step::kHeaderLength, "header length 1048577 exceeds the limit of 1048576"}},
      {"huge Date length",
       file({}, Build().i32(kMaxTextSize + 1).bytes),
       {0, Step::kHeaderSegment, "Date length 65537 exceeds the limit of 65536"}},
      {"huge record length",
       plus(good, Build().i32(kMax).bytes),
       {1, Step::kRecordLength, "record length 2147483647 exceeds the limit of 268435456"}},
      {"record length within the cap but lying",
       plus(header_only, Build().i32(kMaxRecordSize).i32(1).bytes),
       {0, Step::kRecord, "unexpected EOF"}},
      {"body cut after its first chunk",
       plus(header_only, Build().i32(3 << 20).raw(Bytes(1 << 20, 0)).bytes),
       {0, Step::kRecord, "unexpected EOF"}},
      {"huge NAL unit length",
       file({record(1, {Build().u8(2).i64(0).i32(1).i32(kMaxBlockSize + 1).bytes})}),
       {0, Step::kPacketSegment, "NAL unit length 67108865 exceeds the limit of 67108864"}},
      {"huge sample block length",
       file({record(1, {Build().u8(23).i64(0).i32(kMax).bytes})}),
       {0, Step::kPacketSegment, "sample block length 2147483647 exceeds the limit of 67108864"}},
      {"huge packet count",
       file({record(kMax, {au})}),
       {0, Step::kPacketSegment, "packet count 2147483647 exceeds the limit of 65536"}},
      {"huge NAL unit count",
       file({record(1, {Build().u8(2).i64(0).i32(kMaxNalUnitCount + 1).bytes})}),
       {0, Step::kPacketSegment, "NAL unit count 65537 exceeds the limit of 65536"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Walk w = walk(c.Input);
    // Checked before success and failure part ways, so a failing case also proves which packets
    // came out ahead of the error.
    EXPECT_EQ(static_cast<int>(w.Seen.packets.size()), c.Want.packets);
    if (!c.Want.Step) {
      ASSERT_TRUE(w.Result.has_value()) << w.Result.error().Error.Text();
      EXPECT_EQ(w.Result->Packets, c.Want.packets);
      continue;
    }
    // A fatal assertion leaves the whole test function, so the cases after this one don't run; it
    // has to be fatal because error() below needs a failed result.
    ASSERT_FALSE(w.Result.has_value());
    EXPECT_EQ(w.Result.error().Step, *c.Want.Step);
    EXPECT_EQ(w.Result.error().Error.Text(), c.Want.Error);
  }
}

TEST(SegmentReaderTest, EmptyNalUnitsOfARecordAreCapped) {
  // Empty NAL units cost four bytes of input each; spread over packets they must still not make
  // an unbounded list.
  std::vector<Bytes> half(kMaxNalUnitCount / 2 + 1, Bytes{});
  // Each packet lists 65536 / 2 + 1 = 32769 units and passes the cap alone; together they make
  // 65538. The failure can thus come only from a count kept across the whole record.
  Walk w = walk(file({record(2, {h264(0, half), h264(1, half)})}));
  ASSERT_FALSE(w.Result.has_value());
  EXPECT_EQ(w.Result.error().Step, Step::kPacketSegment);
  EXPECT_EQ(w.Result.error().Error.Text(),
            "NAL unit count of the record 65538 exceeds the limit of 65536");
}

TEST(SegmentReaderTest, EveryTruncationFailsOrEndsAtARecordBoundary) {
  const std::vector<Bytes> records = {record(1, {h264(1, {{0x67, 0x42}, {0x65}})}),
                                      record(1, {audio(2, {7, 7})}),
                                      record(1, {h264(3, {{0x41, 0x9a, 0x00}})})};
  const Bytes full = file(records);
  Walk whole = walk(full);
  ASSERT_TRUE(whole.Result.has_value());
  ASSERT_EQ(whole.Seen.packets.size(), 3u);
  // Ends of the header and of each record: the only prefixes that are whole files.
  std::vector<size_t> boundaries = {file({}).size()};
  // The 4 is the record's length prefix. With a 41-byte header part the boundaries come to 41, 73,
  // 96 and 124.
  for (const Bytes& r : records) boundaries.push_back(boundaries.back() + 4 + r.size());
  ASSERT_EQ(full.size(), boundaries.back());
  // Stops one short of the full size, which was walked above. Length 0 is included and must fail,
  // as a file without a header is not whole.
  for (size_t len = 0; len < full.size(); ++len) {
    SCOPED_TRACE(len);
    Walk w = walk(std::span(full).first(len));
    auto at = std::ranges::find(boundaries, len);
    if (at != boundaries.end()) {
      ASSERT_TRUE(w.Result.has_value());
      // Every record holds one packet, so the index of a boundary is also the number of packets
      // before it: a prefix of 73 bytes is boundary 1 and gives one packet.
      EXPECT_EQ(w.Result->Packets, at - boundaries.begin());
    } else {
      ASSERT_FALSE(w.Result.has_value());
      const support::Error& e = w.Result.error().Error;
      // Either error is right, depending on whether the cut falls between two fields or inside
      // one. Any other error would mean that a truncated field had been parsed as if complete.
      EXPECT_TRUE(e.Is(ErrEOF()) || e.Is(ErrUnexpectedEOF())) << e.Text();
    }
    // Whatever came out is the start of the whole file's packets.
    ASSERT_LE(w.Seen.packets.size(), whole.Seen.packets.size());
    // This form of std::equal takes the length from the first range alone, so the size check
    // before it is what keeps it from reading past the whole file's packets.
    EXPECT_TRUE(
        std::equal(w.Seen.packets.begin(), w.Seen.packets.end(), whole.Seen.packets.begin()));
  }
}

// The fuzz corpus is kept as permanent input: each file ends in a result or an error, and its
// seed is the worked example.
TEST(SegmentReaderTest, FuzzCorpusFiles) {
  // The corpus is found through this environment variable, and the test fails when it is unset.
  // The check must come before the string is built, as making one from a null pointer is
  // undefined.
  const char* root = std::getenv("ORV_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  std::string dir = std::string(root) + "/fuzz/corpus/segment";
  EXPECT_THAT(writer::storage::test::ReadAll(dir + "/worked_example"),
              testing::ElementsAreArray(writer::storage::test::kWorkedFile));
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    Bytes input = writer::storage::test::ReadAll(entry.path().string());
    Walk w = walk(input);
    // Collect's hooks don't fail, so an error here must belong to a reading step, and each of
    // those has a message; only kVisitor has an empty one.
    EXPECT_TRUE(w.Result.has_value() || !w.Result.error().Message().empty()) << entry.path();
    ++files;
  }
  // Keeps the test from passing on an empty or nearly empty directory, where the loop would check
  // next to nothing.
  EXPECT_GE(files, 5);
}

TEST(SegmentReaderTest, FailingVisitorEndsTheWalkWithItsError) {
  class StopAtHeader : public Collect {
   public:
    support::Status OnHeader(const writer::storage::Segment&, int64_t) override {
      return support::Fail(stop);
    }
    // Kept as a member so the test can match the error that comes out of the walk against the one
    // the hook returned.
    support::Error stop{"init muxer"};
  } visitor;
  MemorySource src(writer::storage::test::kWorkedFile);
  auto result = ReadSegmentFile(src, visitor);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Step, Step::kVisitor);
  EXPECT_TRUE(result.error().Error.Is(visitor.stop));
  // StreamID comes before the header in the file, so its hook has already run; the packet of the
  // worked file lies after the header and must not be delivered.
  EXPECT_EQ(visitor.stream_id, "cam1");
  EXPECT_TRUE(visitor.packets.empty());
}

TEST(SegmentReaderTest, StepMessages) {
  // kVisitor is left out because its message is empty: the caller knows what its own hook did.
  const std::pair<Step, std::string_view> messages[] = {
      {Step::kStreamIDLength, "reading StreamID length error:"},
      {Step::kStreamID, "reading StreamID error:"},
      {Step::kHeaderLength, "reading header length error:"},
      {Step::kHeader, "reading header error:"},
      {Step::kHeaderSegment, "func readHeaderSegment error:"},
      {Step::kDuration, "parsing duration error:"},
      {Step::kRecordLength, "read segments length error:"},
      {Step::kRecord, "read segments error:"},
      {Step::kPacketSegment, "func readPacketSegment error:"},
  };
  for (const auto& [step, message] : messages) EXPECT_EQ(StepMessage(step), message);
}

TEST(ReadOperationsTest, BodiesLeaveTheirTrailingBytesUnread) {
  const Bytes header = plus(headerBody("14-05-00_01-04-2025", "60"), {1, 2, 3});
  MemorySource header_src(header);
  auto seg = readHeaderSegment(header_src);
  ASSERT_TRUE(seg.has_value());
  EXPECT_EQ(seg->Date, "14-05-00_01-04-2025");
  EXPECT_EQ(seg->Duration, "60");
  // The three extra bytes are still in the source, which shows that parsing stops after Duration
  // and doesn't demand that the body be used up.
  EXPECT_EQ(header_src.Remaining(), 3u);

  // The record takes 4 + 13 + 1 = 18 bytes, and the two behind it must remain. The negative Pts
  // checks that the sign survives the eight-byte field.
  const Bytes body = plus(record(1, {audio(-8, {5})}), {4, 4});
  MemorySource body_src(body);
  auto packets = readPacketSegment(body_src);
  ASSERT_TRUE(packets.has_value());
  EXPECT_THAT(*packets, ElementsAre(InterleavedPacket{
                            .Type = 23, .Pts = -8, .H264AUs = {}, .LPCMSamples = {5}}));
  EXPECT_EQ(body_src.Remaining(), 2u);

  // Only a length, with no text after it: the refusal has to come from the sign and not from
  // running out of data. No field name is passed below, so the error uses the default "text".
  const Bytes negative = Build().i32(-1).bytes;
  MemorySource text_src(negative);
  auto text = readString(text_src);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Text(), "text length -1 is negative");
}

TEST(ReadOperationsTest, ParseDuration) {
  // Want is empty where the text must be refused. A single leading sign is accepted, but not a
  // sign alone, two signs, or a space anywhere. The twenty nines overflow int64 and must fail
  // rather than wrap or clamp, while the largest int64 still parses.
  struct Case {
    std::string_view Text;
    std::optional<int64_t> Want;
  } cases[] = {{"60", 60},
               {"+60", 60},
               {"-5", -5},
               {"0", 0},
               {"60s", {}},
               {"", {}},
               {" 60", {}},
               {"+", {}},
               {"-", {}},
               {"+-5", {}},
               {"6 0", {}},
               {"99999999999999999999", {}},
               {"9223372036854775807", std::numeric_limits<int64_t>::max()}};
  for (const Case& c : cases) {
    auto got = parseDuration(c.Text);
    EXPECT_EQ(got.has_value(), c.Want.has_value()) << c.Text;
    // Reads the values only when both exist. The check above has already reported a mismatch, and
    // being non-fatal it lets the remaining texts run.
    if (got && c.Want) {
      EXPECT_EQ(*got, *c.Want) << c.Text;
    }
  }
}

}  // namespace
}  // namespace reader::unpacker
