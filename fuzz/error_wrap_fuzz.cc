// Smoke target for the fuzz build itself: Wrap must take any format text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  support::Error cause("cause");
  support::Error e = support::Wrap(text, cause);
  return e.Is(cause) ? 0 : 1;
}
