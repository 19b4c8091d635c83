// NAL unit types of ITU-T H.264 Table 7-1 that this code acts upon.
#pragma once

#include <cstdint>
#include <span>

namespace h264 {

enum class NaluType : uint8_t {
  kNonIdr = 1,
  kIdr = 5,
  kSei = 6,
  kSps = 7,
  kPps = 8,
  kAccessUnitDelimiter = 9,
};

// The low five bits of the first byte (H.264 7.3.1); an empty unit has no type and yields 0.
inline uint8_t TypeOf(std::span<const uint8_t> nalu) {
  return nalu.empty() ? 0 : static_cast<uint8_t>(nalu[0] & 0x1F);
}

inline bool IsType(std::span<const uint8_t> nalu, NaluType t) {
  return TypeOf(nalu) == static_cast<uint8_t>(t);
}

// nal_ref_idc, the two bits after forbidden_zero_bit (H.264 7.4.1).
inline uint8_t RefIdcOf(std::span<const uint8_t> nalu) {
  return nalu.empty() ? 0 : static_cast<uint8_t>((nalu[0] >> 5) & 0x03);
}

}  // namespace h264
