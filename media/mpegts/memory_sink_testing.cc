/*
 * Counts each write, then either fails with a fixed error or appends the bytes.
 */
#include "media/mpegts/memory_sink_testing.h"

namespace mpegts::test {

support::Status MemorySink::Write(std::span<const uint8_t> data) {
  ++Writes;
  if (Failing) return support::Fail("disk full");
  Data.insert(Data.end(), data.begin(), data.end());
  return {};
}

}  // namespace mpegts::test
