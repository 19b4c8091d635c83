/*
 * Computes the CRC a byte at a time, using a table built at compile time in place of eight shifts
 * per byte.
 */
#include "media/mpegts/crc32.h"

#include <array>

namespace mpegts {
namespace {

constexpr std::array<uint32_t, 256> makeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = makeTable();

}  // namespace

uint32_t Crc32(std::span<const uint8_t> data) {
  uint32_t crc = 0xFFFFFFFFu;
  // The CRC's top byte, mixed with the input byte, picks the entry.
  for (uint8_t b : data) crc = (crc << 8) ^ kTable[((crc >> 24) ^ b) & 0xFFu];
  return crc;
}

}  // namespace mpegts
