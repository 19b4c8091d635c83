// Camera addresses and control values: parsing, printing back and resolving.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "media/rtsp/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto u = rtsp::ParseURL(in);
  if (u) {
    // What String() prints must parse again to the same address.
    auto again = rtsp::ParseURL(u->String());
    if (!again || again->Host != u->Host || again->Port != u->Port || again->Path != u->Path) {
      __builtin_trap();
    }
    (void)rtsp::ResolveControl(*u, in.substr(in.size() / 2));
  }
  return 0;
}
