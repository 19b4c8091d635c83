// CRC_32 of ISO/IEC 13818-1 Annex A: polynomial 0x04C11DB7, initial value 0xFFFFFFFF, no bit
// reflection and no final inversion. Run over a whole section including its CRC it gives 0.
#pragma once

#include <cstdint>
#include <span>

namespace mpegts {

uint32_t Crc32(std::span<const uint8_t> data);

}  // namespace mpegts
