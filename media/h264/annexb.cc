/*
 * Cuts a byte stream into NAL units, groups them into access units at delimiters and copies the
 * groups on request, each function building on the one before. The first two return views, valid
 * only while the stream's bytes live.
 */
#include "media/h264/annexb.h"

#include "media/h264/nalu.h"

namespace h264 {

std::vector<std::span<const uint8_t>> SplitAnnexB(std::span<const uint8_t> stream) {
  std::vector<std::span<const uint8_t>> out;
  // A start code at the very end sets start to stream.size(), so the marker lies one beyond.
  const size_t none = stream.size() + 1;
  size_t start = none;  // of the unit being read
  auto finish = [&](size_t end) {
    if (start == none) return;
    while (end > start && stream[end - 1] == 0) --end;
    if (end > start) out.push_back(stream.subspan(start, end - start));
  };
  for (size_t i = 0; i + 3 <= stream.size();) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      finish(i);
      i += 3;
      start = i;
    } else if (stream[i + 2] > 1) {
      i += 3;  // no start code can begin at i, i + 1 or i + 2
    } else {
      // A third byte of 0 may belong to a start code, as in 0 0 0 1.
      ++i;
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
