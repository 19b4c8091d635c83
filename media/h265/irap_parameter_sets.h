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
  // Learns the VPS, SPS and PPS of au; true when it holds an IRAP picture that lacks one of them
  // and all three are known: Apply would change it.
  bool Learn(std::span<const Nalu> au);
  // Learns as Learn, and when that says so, puts the last known sets in front of the unit's
  // other NAL units (after an access unit delimiter), its own where it has them.
  void Apply(std::vector<Nalu>& au);

 private:
  Nalu vps_, sps_, pps_;
};

}  // namespace h265
