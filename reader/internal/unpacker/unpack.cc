#include "reader/internal/unpacker/unpack.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace reader::unpacker {
namespace {

using writer::storage::Bytes;
using writer::storage::InterleavedPacket;

// The first chunk of a block; a longer block grows by doubling as its bytes arrive, so a length
// that lies costs no more than this chunk or twice the bytes really present.
constexpr size_t kFirstChunk = 1 << 20;

// Builds the value from the last byte down, so the result doesn't depend on the host's byte order:
// 2C 01 00 00 gives 0x012C, or 300. The shifts are done on the unsigned type and the sign comes
// back with the final cast. An end of input before the first byte stays ErrEOF, which
// ReadSegmentFile relies on.
template <typename T>
support::Result<T> readLittleEndian(ByteSource& r) {
  std::array<uint8_t, sizeof(T)> raw{};
  ORV_RETURN_IF_ERROR(ReadFull(r, raw));
  using U = std::make_unsigned_t<T>;
  U u = 0;
  for (size_t i = sizeof(T); i-- > 0;) u = static_cast<U>((u << 8) | raw[i]);
  return static_cast<T>(u);
}

support::Error tooLarge(std::string_view what, int64_t n, int64_t cap) {
  return support::Error(std::string(what) + " " + std::to_string(n) + " exceeds the limit of " +
                        std::to_string(cap));
}

// A declared length must lie in [0, cap] before anything is allocated for it.
support::Status checkLength(std::string_view field, int32_t n, int32_t cap) {
  // Must come before any conversion to size_t, where -1 would turn into an enormous size.
  if (n < 0) {
    return support::Fail(std::string(field) + " length " + std::to_string(n) + " is negative");
  }
  if (n > cap) return support::Fail(tooLarge(std::string(field) + " length", n, cap));
  return {};
}

// Reads exactly n bytes into out (resized to n), in chunks that grow only with the data read.
template <typename Container>
support::Status fillBlock(ByteSource& r, size_t n, Container& out) {
  // A buffer that already has capacity is filled up to it in one read, since that memory is
  // already paid for. With n = 0 nothing is read and the block is simply empty.
  size_t have = std::min(n, std::max(kFirstChunk, out.capacity()));
  // One byte past the end of a short source, so the read fails as it would have at full size.
  if (auto left = r.Remaining(); left && *left < have) have = *left + 1;
  out.resize(have);
  ORV_RETURN_IF_ERROR(ReadFull(r, {reinterpret_cast<uint8_t*>(out.data()), have}));
  // Each round at most doubles what has arrived: a 5 MiB block in a fresh buffer grows to 1, 2, 4
  // and then 5 MiB.
  while (have < n) {
    size_t step = std::min(n - have, have);
    out.resize(have + step);
    auto status = ReadFull(r, {reinterpret_cast<uint8_t*>(out.data()) + have, step});
    if (!status) {
      // ReadFull reports a plain EOF when a chunk gets no bytes at all, but here earlier chunks
      // were read, so the block itself was cut.
      if (status.error().Is(ErrEOF())) return support::Fail(ErrUnexpectedEOF());
      return status;
    }
    have += step;
  }
  return {};
}

// Reads a length field and checks it against its cap.
support::Result<int32_t> readLength(ByteSource& r, std::string_view field, int32_t cap) {
  auto n = readLittleEndian<int32_t>(r);
  if (!n) return n;
  ORV_RETURN_IF_ERROR(checkLength(field, *n, cap));
  return n;
}

// A length-prefixed block.
template <typename Container>
support::Result<Container> readBlock(ByteSource& r, std::string_view field, int32_t cap) {
  auto n = readLength(r, field, cap);
  if (!n) return support::Fail(n.error());
  Container out;
  ORV_RETURN_IF_ERROR(fillBlock(r, static_cast<size_t>(*n), out));
  return out;
}

// A length-prefixed block in place; one that runs past the end fails as reading it would.
support::Result<std::span<const uint8_t>> borrowBlock(MemorySource& r, std::string_view field,
                                                      int32_t cap) {
  auto n = readLength(r, field, cap);
  if (!n) return support::Fail(n.error());
  if (auto in = r.Borrow(static_cast<size_t>(*n))) return *in;
  return support::Fail(r.Remaining() == 0 ? ErrEOF() : ErrUnexpectedEOF());
}

// One packet in place; pkt's list keeps its room from earlier packets.
support::Status readPacketView(MemorySource& r, PacketView& pkt) {
  auto type = readLittleEndian<uint8_t>(r);
  if (!type) return support::Fail(type.error());
  auto pts = readLittleEndian<int64_t>(r);
  if (!pts) return support::Fail(pts.error());
  pkt.Type = *type;
  pkt.Pts = *pts;
  pkt.H264AUs.clear();
  pkt.LPCMSamples = {};
  switch (pkt.Type) {
    case writer::storage::kH264AccessUnit:
    case writer::storage::kH265AccessUnit: {
      auto count = readLittleEndian<int32_t>(r);
      if (!count) return support::Fail(count.error());
      if (*count > kMaxNalUnitCount) {
        return support::Fail(tooLarge("NAL unit count", *count, kMaxNalUnitCount));
      }
      // No reserve from the declared count: each NAL unit is only added once its bytes are there.
      for (int32_t i = 0; i < *count; ++i) {
        auto nalu = borrowBlock(r, "NAL unit", kMaxBlockSize);
        if (!nalu) return support::Fail(nalu.error());
        pkt.H264AUs.push_back(*nalu);
      }
      return {};
    }
    case writer::storage::kAudioSamples: {
      auto samples = borrowBlock(r, "sample block", kMaxBlockSize);
      if (!samples) return support::Fail(samples.error());
      pkt.LPCMSamples = *samples;
      return {};
    }
  }
  return support::Fail("unknown type of the packet: " + std::to_string(pkt.Type));
}

// The packets of a record body in place, into the first entries of packets (returns how many);
// the entries are kept for the next record, so a steady file allocates nothing per record.
support::Result<size_t> readPacketViews(MemorySource& r, std::vector<PacketView>& packets) {
  auto count = readLittleEndian<int32_t>(r);
  if (!count) return support::Fail(count.error());
  if (*count > kMaxPacketCount) {
    return support::Fail(tooLarge("packet count", *count, kMaxPacketCount));
  }
  size_t used = 0;
  int64_t nal_units = 0;
  for (int32_t i = 0; i < *count; ++i) {
    if (used == packets.size()) packets.emplace_back();
    ORV_RETURN_IF_ERROR(readPacketView(r, packets[used]));
    // Empty NAL units cost 4 bytes of input each but a whole list entry in memory.
    nal_units += static_cast<int64_t>(packets[used].H264AUs.size());
    if (nal_units > kMaxNalUnitCount) {
      return support::Fail(tooLarge("NAL unit count of the record", nal_units, kMaxNalUnitCount));
    }
    ++used;
  }
  return used;
}

std::unexpected<ReadError> fail(Step step, support::Error error) {
  return std::unexpected(ReadError{step, std::move(error)});
}

}  // namespace

// One shared object for a clean end of input; callers recognise it with Is, so it has to be passed
// on unchanged.
const support::Error& ErrEOF() {
  static const support::Error e("EOF");
  return e;
}

const support::Error& ErrUnexpectedEOF() {
  static const support::Error e("unexpected EOF");
  return e;
}

// Consumes the data by moving the start of its view, and returns 0 once nothing is left. It owns
// no bytes, so the buffer must outlive the source. The check on n avoids calling memcpy with null
// pointers, which is undefined even for size 0.
support::Result<size_t> MemorySource::Read(std::span<uint8_t> out) {
  size_t n = std::min(out.size(), data_.size());
  if (n > 0) std::memcpy(out.data(), data_.data(), n);
  data_ = data_.subspan(n);
  return n;
}

std::optional<std::span<const uint8_t>> MemorySource::Borrow(size_t n) {
  if (n > data_.size()) return std::nullopt;
  std::span<const uint8_t> out = data_.first(n);
  data_ = data_.subspan(n);
  return out;
}

// Two buffers: the caller takes bytes from one while the thread reads the next kReadBufferSize
// into the other, behind a headroom of the same size. When the caller runs out, the few bytes it
// has left (part of a record, less than one lend) move into the headroom in front of what the
// thread read, so a lent block is always contiguous, and the buffers change places.
struct FileSource::Ahead {
  static constexpr size_t kHeadroom = kReadBufferSize;

  Ahead(writer::storage::UniqueFd f, std::string p) : Fd(std::move(f)), Path(std::move(p)) {}

  ~Ahead() {
    if (!Thread.joinable()) return;
    {
      std::lock_guard lock(Mu);  // so that the thread cannot miss the stop between its looks
      stop_ = true;
    }
    Cv.notify_all();
    Thread.join();
  }

  std::vector<uint8_t>& current() { return Bufs[cur_]; }

  // Starts the read of the next piece into the other buffer.
  void ask() {
    if (requested_ || eof_ || err_) return;
    {
      std::lock_guard lock(Mu);
      asked_ = true;
    }
    requested_ = true;
    if (!Thread.joinable()) Thread = std::thread([this] { run(); });
    Cv.notify_all();
  }

  // Waits for the read of the other buffer and moves over to it, the bytes left coming along.
  void next() {
    support::Result<size_t> got = size_t{0};
    {
      std::unique_lock lock(Mu);
      Cv.wait(lock, [&] { return !asked_; });
      got = std::move(got_);
    }
    requested_ = false;
    if (!got) {
      err_ = got.error();
      return;
    }
    if (*got == 0) {
      eof_ = true;
      return;
    }
    std::vector<uint8_t>& to = Bufs[1 - cur_];
    const size_t left = End - Begin;
    std::memcpy(to.data() + kHeadroom - left, current().data() + Begin, left);
    cur_ = 1 - cur_;
    Begin = kHeadroom - left;
    End = kHeadroom + *got;
    ask();
  }

  // Makes at least n bytes (n <= kReadBufferSize) the caller's, or all the file has left.
  support::Status fill(size_t n) {
    if (Bufs[0].empty()) {
      for (auto& b : Bufs) b.resize(kHeadroom + kReadBufferSize);
      Begin = End = kHeadroom;
      ask();
    }
    while (End - Begin < n) {
      if (err_) return support::Fail(*err_);
      if (eof_) return {};
      next();
    }
    return {};
  }

  void run() {
    std::unique_lock lock(Mu);
    for (;;) {
      Cv.wait(lock, [&] { return asked_ || stop_; });
      if (stop_) return;
      // The caller reads only its own buffer while this one is asked.
      std::span<uint8_t> room = std::span(Bufs[1 - cur_]).subspan(kHeadroom);
      lock.unlock();
      support::Result<size_t> got = readSome(room);
      lock.lock();
      got_ = std::move(got);
      asked_ = false;
      Cv.notify_all();
    }
  }

  support::Result<size_t> readSome(std::span<uint8_t> out) {
    for (;;) {
      ssize_t n = ::read(Fd.get(), out.data(), out.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return support::Fail(support::SysError("read", Path, errno));
    }
  }

  writer::storage::UniqueFd Fd;
  std::string Path;
  std::array<std::vector<uint8_t>, 2> Bufs;  // allocated on the first read
  size_t Begin = 0;                          // the caller's bytes: [Begin, End) of current()
  size_t End = 0;
  std::mutex Mu;
  std::condition_variable Cv;
  bool asked_ = false;  // guarded by Mu: a read waits for or runs on the thread
  bool stop_ = false;   // guarded by Mu: the source is going
  support::Result<size_t> got_ = size_t{0};  // guarded by Mu: what the last read got
  size_t cur_ = 0;                           // changed by the caller only while no read is asked
  bool requested_ = false;                   // the caller's: a read is asked and not taken in
  bool eof_ = false;
  std::optional<support::Error> err_;  // a failed read; every later one fails with it
  // A plain thread, stopped and joined by the destructor (the fuzz build's libc++ has no
  // std::jthread).
  std::thread Thread;
};

support::Result<FileSource> FileSource::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return support::Fail(support::SysError("open", path, errno));
  return FileSource(std::make_unique<Ahead>(writer::storage::UniqueFd(fd), path));
}

FileSource::FileSource(std::unique_ptr<Ahead> ahead) : a_(std::move(ahead)) {}
FileSource::FileSource(FileSource&&) noexcept = default;
FileSource& FileSource::operator=(FileSource&&) noexcept = default;
FileSource::~FileSource() = default;

support::Result<size_t> FileSource::Read(std::span<uint8_t> out) {
  Ahead& a = *a_;
  ORV_RETURN_IF_ERROR(a.fill(std::min(out.size(), kReadBufferSize)));
  const size_t n = std::min(out.size(), a.End - a.Begin);
  if (n > 0) std::memcpy(out.data(), a.current().data() + a.Begin, n);
  a.Begin += n;
  a.ask();
  return n;
}

std::optional<std::span<const uint8_t>> FileSource::Borrow(size_t n) {
  Ahead& a = *a_;
  // A failed read is met again, and reported, by the caller's own read.
  if (n > kReadBufferSize || !a.fill(n) || a.End - a.Begin < n) return std::nullopt;
  std::span<const uint8_t> out(a.current().data() + a.Begin, n);
  a.Begin += n;
  a.ask();
  return out;
}

// Repeats Read until out is full, since one call may deliver less. An end before the first byte
// gives ErrEOF, a later one ErrUnexpectedEOF; an empty out succeeds without touching the source.
support::Status ReadFull(ByteSource& r, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = r.Read(out.subspan(got));
    if (!n) return support::Fail(n.error());
    if (*n == 0) return support::Fail(got == 0 ? ErrEOF() : ErrUnexpectedEOF());
    got += *n;
  }
  return {};
}

support::Result<std::string> readString(ByteSource& r, std::string_view field) {
  return readBlock<std::string>(r, field, kMaxTextSize);
}

// The fields have no tags, so Date must be read before Duration. Bytes of the header after these
// two are not looked at.
support::Result<writer::storage::Segment> readHeaderSegment(ByteSource& r) {
  writer::storage::Segment seg;
  auto date = readString(r, "Date");
  if (!date) return support::Fail(date.error());
  auto duration = readString(r, "Duration");
  if (!duration) return support::Fail(duration.error());
  seg.Date = std::move(*date);
  seg.Duration = std::move(*duration);
  return seg;
}

InterleavedPacket CopyPacket(const PacketView& view) {
  InterleavedPacket pkt;
  pkt.Type = view.Type;
  pkt.Pts = view.Pts;
  pkt.H264AUs.reserve(view.H264AUs.size());
  for (std::span<const uint8_t> nalu : view.H264AUs)
    pkt.H264AUs.emplace_back(nalu.begin(), nalu.end());
  pkt.LPCMSamples.assign(view.LPCMSamples.begin(), view.LPCMSamples.end());
  return pkt;
}

PacketView ViewOf(const InterleavedPacket& packet) {
  PacketView view{packet.Type, packet.Pts, {}, packet.LPCMSamples};
  view.H264AUs.assign(packet.H264AUs.begin(), packet.H264AUs.end());
  return view;
}

support::Status SegmentVisitor::OnPacketView(const PacketView& packet) {
  InterleavedPacket copy = CopyPacket(packet);
  return OnPacket(copy);
}

support::Result<InterleavedPacket> readPacket(MemorySource& r) {
  PacketView view;
  ORV_RETURN_IF_ERROR(readPacketView(r, view));
  return CopyPacket(view);
}

support::Result<std::vector<InterleavedPacket>> readPacketSegment(MemorySource& r) {
  std::vector<PacketView> views;
  auto count = readPacketViews(r, views);
  if (!count) return support::Fail(count.error());
  std::vector<InterleavedPacket> packets;
  for (size_t i = 0; i < *count; ++i) packets.push_back(CopyPacket(views[i]));
  return packets;
}

// Accepts "60", "+60" and "-5"; refuses "", "+", "6 0" and "60s" as not decimal, and
// 9223372036854775808 as out of range for 64 bits.
support::Result<int64_t> parseDuration(std::string_view text) {
  // An optional sign, then one or more decimal digits and nothing else.
  bool sign = text.starts_with('+') || text.starts_with('-');
  std::string_view digits = text.substr(sign ? 1 : 0);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return support::Fail("duration \"" + std::string(text) + "\" is not a decimal integer");
  }
  // from_chars takes a minus sign but no plus sign.
  std::string_view number = text.starts_with('+') ? digits : text;
  int64_t value = 0;
  // The digits were checked above, so the number is consumed to its end and only the range error
  // is left to test.
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc()) {
    return support::Fail("duration \"" + std::string(text) + "\" is out of range");
  }
  return value;
}

// Gives the log text for a failed step. A visitor's failure has an empty text, so callers must be
// ready for that.
std::string_view StepMessage(Step step) {
  switch (step) {
    case Step::kStreamIDLength:
      return "reading StreamID length error:";
    case Step::kStreamID:
      return "reading StreamID error:";
    case Step::kHeaderLength:
      return "reading header length error:";
    case Step::kHeader:
      return "reading header error:";
    case Step::kHeaderSegment:
      return "func readHeaderSegment error:";
    case Step::kDuration:
      return "parsing duration error:";
    case Step::kRecordLength:
      return "read segments length error:";
    case Step::kRecord:
      return "read segments error:";
    case Step::kPacketSegment:
      return "func readPacketSegment error:";
    case Step::kVisitor:
      return "";
  }
  return "";
}

std::expected<SegmentFileSummary, ReadError> ReadSegmentFile(ByteSource& r,
                                                             SegmentVisitor& visitor) {
  auto id_length = readLength(r, "StreamID", kMaxTextSize);
  if (!id_length) return fail(Step::kStreamIDLength, id_length.error());
  std::string stream_id;
  if (auto s = fillBlock(r, static_cast<size_t>(*id_length), stream_id); !s) {
    return fail(Step::kStreamID, s.error());
  }
  if (auto s = visitor.OnStreamID(stream_id); !s) return fail(Step::kVisitor, s.error());

  auto header_length = readLength(r, "header", kMaxHeaderSize);
  if (!header_length) return fail(Step::kHeaderLength, header_length.error());
  Bytes body;
  if (auto s = fillBlock(r, static_cast<size_t>(*header_length), body); !s) {
    return fail(Step::kHeader, s.error());
  }
  MemorySource header_source(body);
  auto header = readHeaderSegment(header_source);
  if (!header) return fail(Step::kHeaderSegment, header.error());
  auto duration = parseDuration(header->Duration);
  if (!duration) return fail(Step::kDuration, duration.error());
  if (auto s = visitor.OnHeader(*header, *duration); !s) return fail(Step::kVisitor, s.error());

  SegmentFileSummary summary;
  std::vector<PacketView> packets;
  for (;;) {
    auto record_length = readLength(r, "record", kMaxRecordSize);
    if (!record_length) {
      if (record_length.error().Is(ErrEOF())) break;  // clean end between two records
      return fail(Step::kRecordLength, record_length.error());
    }
    // In place where the source lends it; a record too long for that is read into body.
    const size_t n = static_cast<size_t>(*record_length);
    std::span<const uint8_t> record;
    if (auto in = r.Borrow(n)) {
      record = *in;
    } else if (auto s = fillBlock(r, n, body); !s) {
      return fail(Step::kRecord, s.error());
    } else {
      record = body;
    }
    MemorySource record_source(record);
    auto count = readPacketViews(record_source, packets);
    if (!count) return fail(Step::kPacketSegment, count.error());
    ++summary.Records;
    for (size_t i = 0; i < *count; ++i) {
      if (auto s = visitor.OnPacketView(packets[i]); !s) return fail(Step::kVisitor, s.error());
      ++summary.Packets;
    }
  }
  return summary;
}

}  // namespace reader::unpacker
