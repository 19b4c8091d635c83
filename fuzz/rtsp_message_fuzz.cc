// RTSP responses, server requests and interleaved frames as the client's reader sees them:
// frames are taken off the front of the buffer until it holds only the start of one.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "media/rtsp/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  rtsp::Limits limits;
  limits.MaxLineLength = 512;
  limits.MaxHeaderCount = 16;
  limits.MaxBodyLength = 4096;
  for (int frames = 0; frames < 64 && !in.empty(); ++frames) {
    auto parsed = rtsp::ParseFrame(in, limits);
    if (!parsed || !*parsed) break;
    if ((*parsed)->Consumed == 0 || (*parsed)->Consumed > in.size()) __builtin_trap();
    if (auto* r = std::get_if<rtsp::Response>(&(*parsed)->Value)) {
      if (auto s = r->Header.Get("Session")) (void)rtsp::ParseSessionHeader(*s);
      if (auto t = r->Header.Get("Transport")) (void)rtsp::ParseTransportHeader(*t);
      if (auto p = r->Header.Get("Public")) (void)rtsp::ParsePublicHeader(*p);
      (void)r->Render();
    }
    in.remove_prefix((*parsed)->Consumed);
  }
  return 0;
}
