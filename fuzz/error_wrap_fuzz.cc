// Smoke target for the fuzz build itself: Wrap must take any prefix text, verbatim.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  support::Error cause("cause");
  support::Error e = support::Wrap(text, cause);
  if (!e.Is(cause) || e.Text() != std::string(text) + ": cause") __builtin_trap();
  return 0;
}
