#include "media/h264/annexb.h"

#include <cstring>

#include "media/h264/nalu.h"

namespace h264 {

std::vector<std::span<const uint8_t>> SplitAnnexB(std::span<const uint8_t> stream) {
  std::vector<std::span<const uint8_t>> out;
  const size_t none = stream.size() + 1;
  size_t start = none;  // of the unit being read
  auto finish = [&](size_t end) {
    if (start == none) return;
    while (end > start && stream[end - 1] == 0) --end;
    if (end > start) out.push_back(stream.subspan(start, end - start));
  };
  // Every 0x01 byte at j from the third byte on, found with memchr (a start code is rare in the
  // payload, so the search runs at memory speed); it ends a start code when the two bytes before
  // it are zero and lie after the last start code.
  const uint8_t* data = stream.data();
  size_t from = 0;  // where the next start code may begin
  for (size_t j = 2; j < stream.size();) {
    const void* hit = std::memchr(data + j, 1, stream.size() - j);
    if (hit == nullptr) break;
    j = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data);
    if (j - 2 >= from && data[j - 1] == 0 && data[j - 2] == 0) {
      finish(j - 2);
      start = from = j + 1;
      j = from + 2;
    } else {
      ++j;
    }
  }
  finish(stream.size());
  return out;
}

std::vector<std::vector<std::span<const uint8_t>>> SplitAccessUnits(
    std::span<const uint8_t> stream) {
  std::vector<std::vector<std::span<const uint8_t>>> aus;
  for (std::span<const uint8_t> nalu : SplitAnnexB(stream)) {
    const bool delimiter = IsType(nalu, NaluType::kAccessUnitDelimiter);
    if (delimiter || aus.empty()) aus.emplace_back();
    if (!delimiter) aus.back().push_back(nalu);
  }
  // A delimiter opens a group before its content is known, so empty ones go last.
  std::erase_if(aus, [](const auto& au) { return au.empty(); });
  return aus;
}

std::vector<std::vector<std::vector<uint8_t>>> CopyAccessUnits(std::span<const uint8_t> stream) {
  std::vector<std::vector<std::vector<uint8_t>>> out;
  for (const auto& au : SplitAccessUnits(stream)) {
    auto& copy = out.emplace_back();
    for (std::span<const uint8_t> nalu : au) copy.emplace_back(nalu.begin(), nalu.end());
  }
  return out;
}

}  // namespace h264
