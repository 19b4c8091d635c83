#include "media/av1/bitstream.h"

#include <cstring>

#include "media/av1/obu.h"

namespace av1 {
namespace {

constexpr uint8_t kSizeFieldBit = 0x02;  // obu_has_size_field in the first header byte (5.3.2)

struct Located {
  ObuHeader Header;
  size_t PayloadAt = 0;  // offset of the payload within the bytes given
  size_t PayloadSize = 0;
};

// Reads the header and obu_size of the OBU at the start of data. Without obu_size the OBU runs
// to the end of data.
support::Result<Located> locate(std::span<const uint8_t> data) {
  static const support::Error beyond("OBU size is larger than the bytes that follow");
  auto header = ParseObuHeader(data);
  if (!header) return support::Fail(header.error());
  Located l{*header, header->Size, data.size() - header->Size};
  if (header->HasSizeField) {
    auto size = ReadLeb128(data.subspan(header->Size));
    if (!size) return support::Fail(size.error());
    l.PayloadAt = header->Size + size->Length;
    if (size->Value > data.size() - l.PayloadAt) return support::Fail(beyond);
    l.PayloadSize = static_cast<size_t>(size->Value);
  }
  return l;
}

}  // namespace

support::Result<Obu> ParseObu(std::span<const uint8_t> obu) {
  static const support::Error shorter("OBU size is smaller than the bytes that follow");
  auto l = locate(obu);
  if (!l) return support::Fail(l.error());
  if (l->PayloadAt + l->PayloadSize != obu.size()) return support::Fail(shorter);
  return Obu{obu.first(l->Header.Size), obu.subspan(l->PayloadAt, l->PayloadSize), l->Header.Type};
}

bool IsRandomAccess(std::span<const std::vector<uint8_t>> tu) {
  if (tu.empty()) return false;
  auto h = ParseObuHeader(tu.front());
  return h && h->Type == static_cast<uint8_t>(ObuType::kSequenceHeader);
}

support::Result<size_t> LowOverheadSize(std::span<const std::vector<uint8_t>> tu) {
  static const support::Error tooLarge("OBU payload is larger than 2^32 - 1 bytes");
  size_t total = 0;
  for (const auto& bytes : tu) {
    auto obu = ParseObu(bytes);
    if (!obu) return support::Fail(obu.error());
    if (obu->Payload.size() > kMaxLeb128Value) return support::Fail(tooLarge);
    // Each term is at most the OBU's own size plus a leb128, so the sum stays far from overflow.
    total += obu->Header.size() + Leb128Size(obu->Payload.size()) + obu->Payload.size();
  }
  return total;
}

support::Status WriteLowOverhead(std::span<const std::vector<uint8_t>> tu,
                                 std::vector<uint8_t>& out) {
  out.clear();
  auto total = LowOverheadSize(tu);
  if (!total) return support::Fail(total.error());
  out.resize(*total);
  size_t at = 0;
  for (const auto& bytes : tu) {
    // Checked by LowOverheadSize above.
    const Obu obu = *ParseObu(bytes);
    std::memcpy(out.data() + at, obu.Header.data(), obu.Header.size());
    out[at] |= kSizeFieldBit;
    at += obu.Header.size();
    at += WriteLeb128(obu.Payload.size(), std::span<uint8_t>(out).subspan(at));
    if (!obu.Payload.empty()) std::memcpy(out.data() + at, obu.Payload.data(), obu.Payload.size());
    at += obu.Payload.size();
  }
  return {};
}

support::Result<std::vector<std::span<const uint8_t>>> SplitLowOverhead(
    std::span<const uint8_t> stream) {
  static const support::Error noSize("OBU without a size field in a low-overhead bitstream");
  std::vector<std::span<const uint8_t>> obus;
  // Each OBU takes at least two bytes (header and obu_size), so the loop ends.
  while (!stream.empty()) {
    auto l = locate(stream);
    if (!l) return support::Fail(l.error());
    if (!l->Header.HasSizeField) return support::Fail(noSize);
    const size_t n = l->PayloadAt + l->PayloadSize;
    obus.push_back(stream.first(n));
    stream = stream.subspan(n);
  }
  return obus;
}

}  // namespace av1
