// NAL unit header and types of ITU-T H.265 (7.3.1.2, Table 7-1) that this code acts upon.
#pragma once

#include <cstdint>
#include <span>

namespace h265 {

enum class NaluType : uint8_t {
  kTrailN = 0,
  kTrailR = 1,
  kTsaN = 2,
  kStsaR = 5,
  kRadlN = 6,
  kRadlR = 7,
  kRaslN = 8,
  kRaslR = 9,
  kReservedVclN14 = 14,
  kBlaWLp = 16,
  kBlaWRadl = 17,
  kBlaNLp = 18,
  kIdrWRadl = 19,
  kIdrNLp = 20,
  kCra = 21,
  kReservedIrap23 = 23,
  kLastVcl = 31,
  kVps = 32,
  kSps = 33,
  kPps = 34,
  kAccessUnitDelimiter = 35,
  kEndOfSequence = 36,
  kEndOfBitstream = 37,
  kPrefixSei = 39,
  kSuffixSei = 40,
};

// Two bytes: forbidden_zero_bit, nal_unit_type(6), nuh_layer_id(6), nuh_temporal_id_plus1(3).
constexpr size_t kNaluHeaderSize = 2;

// nal_unit_type; a unit shorter than its header has none and yields 0xFF.
inline uint8_t TypeOf(std::span<const uint8_t> nalu) {
  return nalu.size() < kNaluHeaderSize ? 0xFF : static_cast<uint8_t>((nalu[0] >> 1) & 0x3F);
}

inline bool IsType(std::span<const uint8_t> nalu, NaluType t) {
  return TypeOf(nalu) == static_cast<uint8_t>(t);
}

inline uint8_t LayerIdOf(std::span<const uint8_t> nalu) {
  return nalu.size() < kNaluHeaderSize
             ? 0
             : static_cast<uint8_t>(((nalu[0] & 1) << 5) | (nalu[1] >> 3));
}

// TemporalId = nuh_temporal_id_plus1 - 1 (7.4.2.2); 0 for a unit without a header.
inline uint8_t TemporalIdOf(std::span<const uint8_t> nalu) {
  if (nalu.size() < kNaluHeaderSize || (nalu[1] & 7) == 0) return 0;
  return static_cast<uint8_t>((nalu[1] & 7) - 1);
}

// Coded slice segments: the picture of an access unit.
inline bool IsVcl(uint8_t type) { return type <= static_cast<uint8_t>(NaluType::kLastVcl); }
// Intra random access point pictures (IDR, CRA, BLA; 3.73), where decoding may start.
inline bool IsIrap(uint8_t type) {
  return type >= static_cast<uint8_t>(NaluType::kBlaWLp) &&
         type <= static_cast<uint8_t>(NaluType::kReservedIrap23);
}
inline bool IsIdr(uint8_t type) {
  return type == static_cast<uint8_t>(NaluType::kIdrWRadl) ||
         type == static_cast<uint8_t>(NaluType::kIdrNLp);
}
inline bool IsBla(uint8_t type) {
  return type >= static_cast<uint8_t>(NaluType::kBlaWLp) &&
         type <= static_cast<uint8_t>(NaluType::kBlaNLp);
}
// Leading pictures: shown before the IRAP picture they follow (RADL and RASL, 3.67).
inline bool IsLeading(uint8_t type) {
  return type >= static_cast<uint8_t>(NaluType::kRadlN) &&
         type <= static_cast<uint8_t>(NaluType::kRaslR);
}
inline bool IsRasl(uint8_t type) {
  return type == static_cast<uint8_t>(NaluType::kRaslN) ||
         type == static_cast<uint8_t>(NaluType::kRaslR);
}
// Sub-layer non-reference pictures: the even types below 16 (7.4.2.2).
inline bool IsSubLayerNonReference(uint8_t type) {
  return type <= static_cast<uint8_t>(NaluType::kReservedVclN14) && type % 2 == 0;
}

// Whether an access unit (NAL units without start codes) holds an IRAP picture.
template <typename Units>
bool HoldsIrap(const Units& au) {
  for (const auto& nalu : au) {
    if (IsIrap(TypeOf(std::span<const uint8_t>(nalu)))) return true;
  }
  return false;
}

}  // namespace h265
