// A transport stream sink for tests: keeps every byte in memory and can be made to fail.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "media/mpegts/writer.h"

namespace mpegts::test {

struct MemorySink : Sink {
  support::Status Write(std::span<const uint8_t> data) override;

  std::vector<uint8_t> Data;  // everything written so far
  int Writes = 0;             // calls of Write, failed ones included
  bool Failing = false;       // every write fails, keeping nothing
};

}  // namespace mpegts::test
