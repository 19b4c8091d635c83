// Test and benchmark helpers: encoded clips made with the ffmpeg command line, and the cutting
// of its raw outputs into the units that depacketisers hand to the decoders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "support/error.h"
#include "writer/internal/ingest/decode/picture.h"

namespace writer::ingest::decode::test {

using Bytes = std::vector<uint8_t>;
using Unit = std::vector<Bytes>;

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// True when `ffmpeg -encoders` lists name.
bool HaveEncoder(const std::string& name);
// Runs ffmpeg quietly with args (a shell word list); a non-zero exit is an error.
support::Status RunFFmpeg(const std::string& args);
support::Result<Bytes> ReadFile(const std::filesystem::path& path);

// Cuts an H.265 Annex B byte stream (ITU-T H.265 B.2) into access units (7.4.2.4.4) of NAL
// units without start codes.
std::vector<Unit> SplitH265AccessUnits(std::span<const uint8_t> stream);
// The frames of an IVF file, in order.
support::Result<std::vector<Bytes>> ReadIVFFrames(std::span<const uint8_t> file);
// One AV1 temporal unit in the low-overhead form as an RTP receiver gets it: temporal delimiters
// left out and OBUs without obu_size (AV1 RTP payload format).
support::Result<Unit> RTPStyleOBUs(std::span<const uint8_t> tu);

// Decodes every unit in order; each must give a picture of width x height with rows packed at
// width * 4 bytes. Returns what went wrong first, or an empty text.
template <typename Decoder, typename Units>
std::string DecodeEach(Decoder& dec, const Units& units, int width, int height) {
  size_t i = 0;
  for (const auto& unit : units) {
    auto pic = dec.Decode(unit);
    const std::string at = "unit " + std::to_string(i++) + ": ";
    if (!pic) return at + pic.error().Text();
    if (!pic->has_value()) return at + "no picture";
    const RGBAPicture& p = **pic;
    if (p.Rect.Min.X != 0 || p.Rect.Min.Y != 0 || p.Rect.Max.X != width || p.Rect.Max.Y != height) {
      return at + "bounds to " + std::to_string(p.Rect.Max.X) + "x" + std::to_string(p.Rect.Max.Y);
    }
    if (p.Stride != width * 4) return at + "stride " + std::to_string(p.Stride);
    if (p.Pix.size() != size_t(width) * size_t(height) * 4) {
      return at + "pixel bytes " + std::to_string(p.Pix.size());
    }
  }
  return "";
}

}  // namespace writer::ingest::decode::test
