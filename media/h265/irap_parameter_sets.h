// Puts the parameter sets in front of every IRAP access unit that lacks them, so that decoding
// can start at any of them: a file cut at an IRAP picture then decodes on its own.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace h265 {

class IrapParameterSets {
 public:
  using Nalu = std::vector<uint8_t>;

  // Sets known beforehand (sprop-vps, sprop-sps, sprop-pps); empty ones are ignored. Those the
  // stream sends later replace them.
  void Preset(std::span<const Nalu> sets);
  // Learns the VPS, SPS and PPS of au; when it holds an IRAP picture and lacks one of them,
  // puts the last known ones in front of its other NAL units (after an access unit delimiter).
  void Apply(std::vector<Nalu>& au);

 private:
  Nalu vps_, sps_, pps_;
};

}  // namespace h265
