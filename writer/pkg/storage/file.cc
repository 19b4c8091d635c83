#include "writer/pkg/storage/file.h"

#include "support/io.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <utility>

namespace writer::storage {
namespace {

// Little-endian bytes of an integer; the only place the writer lays out integers.
template <typename T>
std::array<uint8_t, sizeof(T)> littleEndian(T v) {
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(v);
  std::array<uint8_t, sizeof(T)> out{};
  for (auto& b : out) {
    b = static_cast<uint8_t>(u & 0xff);
    u = static_cast<U>(u >> 8);
  }
  return out;
}

std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A block longer than the int32 length field can say cannot be stored.
support::Status writeLength(ByteSink& w, size_t n) {
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return support::Fail("block of " + std::to_string(n) + " bytes is too long for a segment file");
  }
  return WriteInt32(w, static_cast<int32_t>(n));
}

support::Status writeBlock(ByteSink& w, std::span<const uint8_t> block) {
  ORV_RETURN_IF_ERROR(writeLength(w, block.size()));
  return w.Write(block);
}

// The length, then the assembled body: the two writes of a header or a record.
// Bytes of a packet once laid out, so a record body is allocated once.
size_t packetSize(const InterleavedPacket& pkt) {
  size_t n = 1 + 8 + 4 + pkt.LPCMSamples.size();
  for (const Bytes& nalu : pkt.H264AUs) n += 4 + nalu.size();
  return n;
}

support::Status writeFramed(ByteSink& w, const Buffer& body) {
  ORV_RETURN_IF_ERROR(writeLength(w, body.bytes().size()));
  return w.Write(body.bytes());
}

// An access unit's record body goes to the sink as pieces: its fixed fields and the NAL unit
// lengths laid out here, the NAL units where they are. Up to this many NAL units (far more than
// a camera puts in a picture) fit the pieces kept on the stack; more are laid out in a Buffer.
constexpr size_t kMaxPiecedNalus = 64;

support::Status writeAccessUnitPieces(ByteSink& w, uint8_t type, int64_t pts,
                                      std::span<const Bytes> nalus) {
  size_t payload = 0;
  for (const Bytes& nalu : nalus) {
    payload += 4 + nalu.size();
    if (nalu.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
      return writeLength(w, nalu.size());  // fails before anything is written
    }
  }
  const size_t bodySize = 4 + 1 + 8 + 4 + payload;
  if (bodySize > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return writeLength(w, bodySize);
  }
  // Packet count (one packet per record), type, time, NAL unit count.
  std::array<uint8_t, 4 + 1 + 8 + 4> head{};
  auto at = head.begin();
  at = std::ranges::copy(littleEndian<int32_t>(1), at).out;
  *at++ = type;
  at = std::ranges::copy(littleEndian(pts), at).out;
  std::ranges::copy(littleEndian(static_cast<int32_t>(nalus.size())), at);
  std::array<std::array<uint8_t, 4>, kMaxPiecedNalus> lengths;
  std::array<std::span<const uint8_t>, 1 + 2 * kMaxPiecedNalus> pieces;
  size_t n = 0;
  pieces[n++] = head;
  for (size_t i = 0; i < nalus.size(); ++i) {
    lengths[i] = littleEndian(static_cast<int32_t>(nalus[i].size()));
    pieces[n++] = lengths[i];
    pieces[n++] = nalus[i];
  }
  ORV_RETURN_IF_ERROR(WriteInt32(w, static_cast<int32_t>(bodySize)));
  return w.WritePieces(std::span(pieces).first(n));
}

}  // namespace

support::Status ByteSink::WritePieces(std::span<const std::span<const uint8_t>> pieces) {
  size_t n = 0;
  for (auto piece : pieces) n += piece.size();
  Bytes joined;
  joined.reserve(n);
  for (auto piece : pieces) joined.insert(joined.end(), piece.begin(), piece.end());
  return Write(joined);
}

support::Status Buffer::Write(std::span<const uint8_t> data) {
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  return {};
}

support::Result<File> File::Create(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return support::Fail(support::SysError("open", path, errno));
  return File(UniqueFd(fd), path);
}

support::Status File::Write(std::span<const uint8_t> data) {
  if (fd_.get() < 0) return support::Fail(support::SysError("write", path_, EBADF));
  // write(2) may store less than asked (signals, full pipes); finish the same write.
  return support::WriteAll(fd_.get(), data, path_);
}

support::Status File::Close() {
  if (fd_.reset() != 0) return support::Fail(support::SysError("close", path_, errno));
  return {};
}

support::Status WriteInt32(ByteSink& w, int32_t v) { return w.Write(littleEndian(v)); }

support::Status writeString(ByteSink& w, std::string_view s) { return writeBlock(w, asBytes(s)); }

support::Status WritePacket(ByteSink& w, const InterleavedPacket& pkt) {
  if (!IsAccessUnit(pkt.Type) && pkt.Type != kAudioSamples) {
    return support::Fail("неизвестный тип пакета: " + std::to_string(pkt.Type));
  }
  ORV_RETURN_IF_ERROR(w.Write(std::span<const uint8_t>(&pkt.Type, 1)));
  ORV_RETURN_IF_ERROR(w.Write(littleEndian(pkt.Pts)));
  if (pkt.Type == kAudioSamples) return writeBlock(w, pkt.LPCMSamples);
  ORV_RETURN_IF_ERROR(writeLength(w, pkt.H264AUs.size()));
  for (const Bytes& nalu : pkt.H264AUs) ORV_RETURN_IF_ERROR(writeBlock(w, nalu));
  return {};
}

support::Status WriteHeader(ByteSink& w, const Segment& seg) {
  Buffer body;
  ORV_RETURN_IF_ERROR(writeString(body, seg.Date));
  ORV_RETURN_IF_ERROR(writeString(body, seg.Duration));
  return writeFramed(w, body);
}

support::Status WriteAccessUnit(ByteSink& w, uint8_t type, int64_t pts,
                                std::span<const Bytes> nalus) {
  if (nalus.size() <= kMaxPiecedNalus) return writeAccessUnitPieces(w, type, pts, nalus);
  Segment seg;
  seg.Packet.Type = type;
  seg.Packet.Pts = pts;
  seg.Packet.H264AUs.assign(nalus.begin(), nalus.end());
  return WriteInterleavedPacket(w, seg);
}

support::Status WriteInterleavedPacket(ByteSink& w, const Segment& seg) {
  const InterleavedPacket& pkt = seg.Packet;
  if (IsAccessUnit(pkt.Type) && pkt.H264AUs.size() <= kMaxPiecedNalus) {
    return writeAccessUnitPieces(w, pkt.Type, pkt.Pts, pkt.H264AUs);
  }
  Buffer body;
  body.bytes().reserve(4 + packetSize(seg.Packet));
  ORV_RETURN_IF_ERROR(WriteInt32(body, 1));  // packet count: one packet per record
  ORV_RETURN_IF_ERROR(WritePacket(body, seg.Packet));
  return writeFramed(w, body);
}

}  // namespace writer::storage
