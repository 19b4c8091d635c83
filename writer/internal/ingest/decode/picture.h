// The picture that the decoders hand out: a view of RGBA pixels owned by the decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "support/error.h"

namespace writer::ingest::decode {

struct Point {
  int X = 0;
  int Y = 0;
};

// From Min (inclusive) to Max (exclusive).
struct Rectangle {
  Point Min;
  Point Max;
};

// Rows top to bottom, four bytes R, G, B, A per pixel, Stride bytes per row. Pix is the
// decoder's memory: the next picture overwrites it, and a change of picture size or pixel format,
// or closing the decoder, invalidates it.
struct RGBAPicture {
  std::span<uint8_t> Pix;
  int Stride = 0;
  Rectangle Rect;
};

// No picture takes more RGBA bytes than this; a larger one is refused with
// ErrPictureTooLarge.
inline constexpr size_t kMaxRGBABytes = size_t{1} << 30;
const support::Error& ErrPictureTooLarge();

}  // namespace writer::ingest::decode
