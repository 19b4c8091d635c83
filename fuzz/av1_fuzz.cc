// AV1 OBU parsing and the low-overhead form over arbitrary bytes. The input is cut into OBUs by
// one length byte before each; whatever is accepted must come back unchanged through a split of
// the low-overhead stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "media/av1/bitstream.h"
#include "media/av1/obu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  (void)av1::ReadLeb128(in);
  (void)av1::SplitLowOverhead(in);

  std::vector<std::vector<uint8_t>> tu;
  for (size_t at = 0; at < size;) {
    const size_t n = std::min<size_t>(data[at], size - at - 1);
    tu.emplace_back(data + at + 1, data + at + 1 + n);
    at += 1 + n;
  }
  const bool random = av1::IsRandomAccess(tu);
  std::vector<uint8_t> out;
  auto st = av1::WriteLowOverhead(tu, out);
  if (!st) {
    if (!out.empty()) std::abort();
    return 0;
  }
  auto total = av1::LowOverheadSize(tu);
  if (!total || *total != out.size()) std::abort();
  auto obus = av1::SplitLowOverhead(out);
  if (!obus || obus->size() != tu.size()) std::abort();
  for (size_t i = 0; i < tu.size(); ++i) {
    auto a = av1::ParseObu(tu[i]);
    auto b = av1::ParseObu((*obus)[i]);
    if (!a || !b || a->Type != b->Type || a->Payload.size() != b->Payload.size()) std::abort();
    if (!std::equal(a->Payload.begin(), a->Payload.end(), b->Payload.begin())) std::abort();
  }
  // Adding size fields never changes what the first OBU is.
  const bool firstIsSequenceHeader =
      !obus->empty() &&
      av1::ParseObu((*obus)[0])->Type == static_cast<uint8_t>(av1::ObuType::kSequenceHeader);
  if (random != firstIsSequenceHeader) std::abort();
  return 0;
}
