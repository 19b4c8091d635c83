// Where decoding may start: the access units after which every picture can be decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace h264 {

// recovery_frame_cnt of the recovery point SEI message (D.1.8, D.2.8) in an SEI NAL unit, when
// it holds one.
std::optional<uint32_t> RecoveryFrameCount(std::span<const uint8_t> sei);

// True for an access unit holding an IDR slice, and for one holding a recovery point SEI
// message whose slices are all I or SI slices: open-GOP encoders start their later groups
// there. Any recovery_frame_cnt counts: the pictures up to the recovery point are decodable,
// only not yet exact (D.2.8). au: NAL units without start codes.
bool IsRandomAccess(std::span<const std::span<const uint8_t>> au);
bool IsRandomAccess(std::span<const std::vector<uint8_t>> au);

}  // namespace h264
