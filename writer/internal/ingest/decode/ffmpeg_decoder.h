// The part shared by the FFmpeg-based decoders: an opened libavcodec decoder, the frame that
// receives each decoded picture, and the RGBA frame and scaler made for the current picture
// size and pixel format. The codec classes prepare their units and hand the bytes to Send.
// FFmpeg types are only declared here so that users of this module need not see FFmpeg.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "support/error.h"
#include "writer/internal/ingest/decode/picture.h"

struct AVCodecContext;
struct AVFrame;
struct SwsContext;

namespace writer::ingest::decode {

enum class Codec { kH265, kVP8, kVP9, kAV1 };

// The most bytes one packet may carry: its size is an int, and FFmpeg adds input padding.
inline constexpr size_t kMaxUnitBytes = (size_t{1} << 31) - 1 - 64;
// A prepared unit of more than kMaxUnitBytes.
const support::Error& ErrUnitTooLarge();

// FFmpeg reports damaged input on standard error by itself, where the programs keep their own
// progress lines; a program calls this once at start to keep FFmpeg silent (a process-wide
// setting). Decoding is not affected.
void QuietFFmpegLog();

class FFmpegDecoder {
 public:
  explicit FFmpegDecoder(Codec codec) : codec_(codec) {}
  FFmpegDecoder(FFmpegDecoder&&) = default;
  FFmpegDecoder& operator=(FFmpegDecoder&&) = default;

  // Opens the codec with every setting at FFmpeg's default and allocates the decoded-picture
  // frame. A decoder that was already open is closed first.
  [[nodiscard]] support::Status Initialize();

  // Sends one prepared unit and takes at most one picture out. A unit FFmpeg refuses, or after
  // which no picture is ready, gives no picture and no error; so does an empty unit, which is
  // not sent because an empty packet would start FFmpeg's end-of-stream drain.
  [[nodiscard]] support::Result<std::optional<RGBAPicture>> Send(std::span<const uint8_t> unit);

  // Releases everything; safe to call more than once.
  void Close();

  // How many times the RGBA frame and scaler were made; for tests and benchmarks.
  size_t Reinitializations() const { return reinitializations_; }

 private:
  [[nodiscard]] support::Status reinitDynamicStuff();

  struct CodecContextFree {
    void operator()(AVCodecContext* c) const;
  };
  struct FrameFree {
    void operator()(AVFrame* f) const;
  };
  struct SwsFree {
    void operator()(SwsContext* s) const;
  };

  Codec codec_;
  // Declared in the order of release reversed: members are destroyed scaler first.
  std::unique_ptr<AVCodecContext, CodecContextFree> codecCtx;
  std::unique_ptr<AVFrame, FrameFree> yuv420Frame;
  std::unique_ptr<AVFrame, FrameFree> rgbaFrame;
  std::span<uint8_t> rgbaFramePtr;
  std::unique_ptr<SwsContext, SwsFree> swsCtx;
  int swsSourceFormat_ = -1;  // AV_PIX_FMT_NONE: the pixel format swsCtx converts from
  size_t reinitializations_ = 0;
};

}  // namespace writer::ingest::decode
