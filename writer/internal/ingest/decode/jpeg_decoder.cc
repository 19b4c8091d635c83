#include "writer/internal/ingest/decode/jpeg_decoder.h"

#include <turbojpeg.h>

#include <string>

namespace writer::ingest::decode {

void JPEGDecoder::HandleFree::operator()(void* handle) const { tjDestroy(handle); }

support::Result<RGBAPicture> JPEGDecoder::Decode(std::span<const uint8_t> image) {
  static const support::Error noHandle("tjInitDecompress() failed");
  static const support::Error empty("JPEG image is empty");
  if (image.empty()) return support::Fail(empty);
  if (!handle_) {
    handle_.reset(tjInitDecompress());
    if (!handle_) return support::Fail(noHandle);
  }
  tjhandle tj = handle_.get();
  // A failed call can leave the handle mid-image, so that the next header reads stale state;
  // a failure therefore drops the handle and the next image starts on a new one.
  const auto fail = [this](const char* what) {
    support::Error e(std::string(what) + ": " + tjGetErrorStr2(handle_.get()));
    handle_.reset();
    return support::Fail(std::move(e));
  };
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(tj, image.data(), image.size(), &width, &height, &subsampling,
                          &colorspace) != 0) {
    return fail("JPEG header");
  }
  // Bounded before the pixel buffer is sized: a header may claim up to 65500 x 65500.
  const size_t stride = size_t(width) * 4;
  if (width <= 0 || height <= 0 || stride * size_t(height) > kMaxRGBABytes) {
    return support::Fail(ErrPictureTooLarge());
  }
  pix_.resize(stride * size_t(height));
  if (tjDecompress2(tj, image.data(), image.size(), pix_.data(), width, int(stride), height,
                    TJPF_RGBA, TJFLAG_STOPONWARNING) != 0) {
    return fail("JPEG decoding");
  }
  return RGBAPicture{pix_, int(stride), Rectangle{{0, 0}, {width, height}}};
}

}  // namespace writer::ingest::decode
