// Whole JPEG images (as Motion JPEG frames arrive) to RGBA pictures through libjpeg-turbo.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "support/error.h"
#include "writer/internal/ingest/decode/picture.h"

namespace writer::ingest::decode {

class JPEGDecoder {
 public:
  // Decodes one image. Any fault in it, even one libjpeg would only warn about, refuses the
  // image: a picture made up around damaged data proves nothing about the stream.
  [[nodiscard]] support::Result<RGBAPicture> Decode(std::span<const uint8_t> image);

 private:
  struct HandleFree {
    void operator()(void* handle) const;
  };
  std::unique_ptr<void, HandleFree> handle_;  // tjhandle, made on first use
  std::vector<uint8_t> pix_;  // reused: grows to the largest picture, then stops allocating
};

}  // namespace writer::ingest::decode
