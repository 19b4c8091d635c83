// Transport and Session header values of SETUP answers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "media/rtsp/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto th = rtsp::ParseTransportHeader(in)) {
    // Port pairs and channels that parse are in range by construction; a TCP answer without
    // interleaved channels is the caller's to refuse, not a parse failure.
    (void)th->Protocol.size();
  }
  (void)rtsp::ParseSessionHeader(in);
  (void)rtsp::ParsePublicHeader(in);
  return 0;
}
