// Session descriptions from DESCRIBE bodies, down to the format descriptions and the
// control addresses that SETUP would use.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "media/rtsp/description.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const rtsp::URL base = *rtsp::ParseURL("rtsp://127.0.0.1:554/live/");
  auto d = rtsp::ParseDescription(in, base);
  if (!d) return 0;
  for (const rtsp::Media& m : d->Medias) {
    (void)rtsp::ResolveControl(base, m.Control);
    for (const auto& f : m.Formats) (void)rtsp::CodecKindName(f->Kind);
  }
  return 0;
}
