// WWW-Authenticate values from a server: parsing, choosing, and the Authorization value made
// from what was chosen, which echoes realm, nonce and opaque and must stay one header line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "media/rtsp/auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Several header values, one per line.
  std::vector<std::string_view> values;
  for (size_t pos = 0; pos <= in.size();) {
    size_t end = in.find('\n', pos);
    if (end == std::string_view::npos) end = in.size();
    values.push_back(in.substr(pos, end - pos));
    pos = end + 1;
  }
  (void)rtsp::ParseChallenges(values);
  auto chosen = rtsp::ChooseChallenge(values);
  if (!chosen) return 0;
  rtsp::Authenticator auth("user", "password", *chosen, [] { return std::string("0a4f113b"); });
  for (int i = 0; i < 2; ++i) {
    std::string h = auth.Authorization("DESCRIBE", "rtsp://192.0.2.10/video-1");
    for (unsigned char c : h) {
      if (c < 0x20 || c == 0x7f) __builtin_trap();
    }
  }
  return 0;
}
