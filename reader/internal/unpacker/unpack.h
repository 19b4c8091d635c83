// Reading side of the segment file (.tavex; layout in writer/pkg/storage/file.h).
//
// A file is read field by field with exact-length reads: a read that gets no byte at the start
// of a field ends with ErrEOF(), one that stops part-way with ErrUnexpectedEOF(). Header and
// record bodies are read whole and parsed from memory, so a record's declared length bounds
// all parsing of that record. A file is read through a buffer of kReadBufferSize, so a minute of
// records costs a few large reads rather than two per record; records are parsed where they lie
// in that buffer, and the NAL units handed on point into it instead of being copied out.
//
// The input is outside data. Every declared length is checked (negative lengths refuse the file,
// naming the field) against a cap before anything is allocated for it, blocks are filled in
// growing chunks so a lying length costs no more memory than a first chunk (1 MiB) or twice the
// bytes really present, and every loop consumes input on each turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "writer/pkg/storage/file.h"

namespace reader::unpacker {

// Caps far above anything a camera sends (a 4K intra frame is a few MiB).
inline constexpr int32_t kMaxTextSize = 64 << 10;     // StreamID, Date, Duration
inline constexpr int32_t kMaxHeaderSize = 1 << 20;    // header body
inline constexpr int32_t kMaxRecordSize = 256 << 20;  // one record body
inline constexpr int32_t kMaxBlockSize = 64 << 20;    // one NAL unit or audio sample block
inline constexpr int32_t kMaxPacketCount = 1 << 16;   // packets in one record (writer: 1)
inline constexpr int32_t kMaxNalUnitCount = 1 << 16;  // NAL units in one packet and in one record

// What a FileSource asks of the file per read.
inline constexpr size_t kReadBufferSize = 1 << 20;

// End of data at the start of a field ("EOF") and part-way through one ("unexpected EOF").
const support::Error& ErrEOF();
const support::Error& ErrUnexpectedEOF();

// A source of bytes read in order.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at most out.size() bytes; returns how many, 0 only at the end of the data.
  [[nodiscard]] virtual support::Result<size_t> Read(std::span<uint8_t> out) = 0;
  // The bytes left, when the source knows; lets a lying length fail without a large buffer.
  virtual std::optional<size_t> Remaining() const { return std::nullopt; }
  // The next n bytes where the source keeps them, consumed, valid until the next call on the
  // source; nothing (and nothing consumed) when it can't lend them, and the caller reads them.
  virtual std::optional<std::span<const uint8_t>> Borrow(size_t /*n*/) { return std::nullopt; }
};

// Reads from bytes the caller keeps alive.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> data) : data_(data) {}
  support::Result<size_t> Read(std::span<uint8_t> out) override;
  std::optional<size_t> Remaining() const override { return data_.size(); }
  std::optional<std::span<const uint8_t>> Borrow(size_t n) override;

 private:
  std::span<const uint8_t> data_;
};

// A file opened read-only, closed with the object. It is read kReadBufferSize and more at a
// time by a thread of its own, one read ahead of what the caller has taken, so the copy out of
// the page cache overlaps the caller's work on the bytes before.
class FileSource : public ByteSource {
 public:
  [[nodiscard]] static support::Result<FileSource> Open(const std::string& path);
  FileSource(FileSource&&) noexcept;
  FileSource& operator=(FileSource&&) noexcept;
  ~FileSource() override;

  support::Result<size_t> Read(std::span<uint8_t> out) override;
  // Lends up to kReadBufferSize bytes from the buffer.
  std::optional<std::span<const uint8_t>> Borrow(size_t n) override;

 private:
  struct Ahead;
  explicit FileSource(std::unique_ptr<Ahead> ahead);
  std::unique_ptr<Ahead> a_;
};

// Fills out completely, or fails with ErrEOF() (no byte at all), ErrUnexpectedEOF() (some bytes)
// or the source's own error.
[[nodiscard]] support::Status ReadFull(ByteSource& r, std::span<uint8_t> out);

// An int32 length n, then exactly n bytes as text. field names the text in errors; lengths
// below 0 or above kMaxTextSize are refused.
[[nodiscard]] support::Result<std::string> readString(ByteSource& r,
                                                      std::string_view field = "text");

// Date then Duration, from a header body; only those two fields of the result are set. Bytes
// after Duration are left unread.
[[nodiscard]] support::Result<writer::storage::Segment> readHeaderSegment(ByteSource& r);

// A packet as it lies in the record body it was parsed from: its blocks point into that body.
struct PacketView {
  uint8_t Type = 0;
  int64_t Pts = 0;
  std::vector<std::span<const uint8_t>> H264AUs;
  std::span<const uint8_t> LPCMSamples;
};

// The same packet with its blocks copied out, and the other way round.
writer::storage::InterleavedPacket CopyPacket(const PacketView& view);
PacketView ViewOf(const writer::storage::InterleavedPacket& packet);

// One packet: Type, Pts, then the payload by Type. A NAL unit count of 0 or less gives no NAL
// units; an unknown Type fails with "unknown type of the packet: <type>".
[[nodiscard]] support::Result<writer::storage::InterleavedPacket> readPacket(MemorySource& r);

// The packet count c, then c packets (none when c <= 0), from a record body. Bytes after the
// last packet are left unread.
[[nodiscard]] support::Result<std::vector<writer::storage::InterleavedPacket>> readPacketSegment(
    MemorySource& r);

// Duration of a header: a signed decimal integer, nothing else ("60s" and "" are refused).
[[nodiscard]] support::Result<int64_t> parseDuration(std::string_view text);

// The steps of reading a whole file, in order.
enum class Step {
  kStreamIDLength,
  kStreamID,
  kHeaderLength,
  kHeader,
  kHeaderSegment,
  kDuration,
  kRecordLength,
  kRecord,
  kPacketSegment,
  kVisitor,  // a SegmentVisitor hook failed; the error is the hook's own
};

// The message under which the conversion loop logs a failure of step ("read segments error:");
// empty for kVisitor, whose caller knows what its hook did.
std::string_view StepMessage(Step step);

struct ReadError {
  unpacker::Step Step;
  support::Error Error;

  std::string_view Message() const { return StepMessage(Step); }
};

// Receives what ReadSegmentFile finds, in file order. A hook that fails ends the walk.
class SegmentVisitor {
 public:
  virtual ~SegmentVisitor() = default;
  [[nodiscard]] virtual support::Status OnStreamID(const std::string& /*stream_id*/) { return {}; }
  // header holds Date and Duration; duration is Duration parsed.
  [[nodiscard]] virtual support::Status OnHeader(const writer::storage::Segment& /*header*/,
                                                 int64_t /*duration*/) {
    return {};
  }
  // Every packet of every record, in order; the packets of a record follow only once the whole
  // record has been read and parsed.
  [[nodiscard]] virtual support::Status OnPacket(writer::storage::InterleavedPacket& packet) = 0;
  // The same packets in place, valid during the call. By default each is copied and handed to
  // OnPacket; a visitor that only reads the bytes takes them here without the copy.
  [[nodiscard]] virtual support::Status OnPacketView(const PacketView& packet);
};

struct SegmentFileSummary {
  int64_t Records = 0;
  int64_t Packets = 0;
};

// Walks a whole segment file from its first byte: StreamID, header, Duration, then records
// until the data ends cleanly between two records. Holds one record in memory at a time.
[[nodiscard]] std::expected<SegmentFileSummary, ReadError> ReadSegmentFile(ByteSource& r,
                                                                           SegmentVisitor& visitor);

}  // namespace reader::unpacker
