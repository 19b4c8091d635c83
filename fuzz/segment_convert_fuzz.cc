// A whole segment's conversion over arbitrary bytes: its records through the muxer and the AAC
// stream into a transport stream, its audio carried on into a next file (the same bytes again).
// It must end with a result or an error for any input, never with undefined behaviour.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "reader/internal/unpacker/convert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string out = (std::filesystem::temp_directory_path() /
                                  ("segment_convert_fuzz_" + std::to_string(::getpid()) + ".ts"))
                                     .string();
  std::span<const uint8_t> bytes(data, size);
  reader::unpacker::AudioCarry carry;
  for (int file = 0; file < 2; ++file) {  // the second continues the first's audio
    reader::unpacker::MemorySource src(bytes);
    reader::unpacker::MemorySource next(bytes);
    reader::unpacker::ConvertOptions o;
    o.Name = file == 0 ? "a" : "b";
    o.OutputPath = out;
    o.Carry = &carry;
    o.NextSource = &next;
    o.NextName = "b";
    auto done = reader::unpacker::ConvertRecords(src, o);
    if (done.Summary && done.Summary->Frames > 0 && done.Summary->MaxPts < done.Summary->MinPts) {
      __builtin_trap();
    }
  }
  std::filesystem::remove(out);
  return 0;
}
