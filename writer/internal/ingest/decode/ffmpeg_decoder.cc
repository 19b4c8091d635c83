/*
 * Turns one compressed unit at a time into a view of RGBA pixels. Initialize opens the codec
 * context and the receiving frame; Send pushes a unit in, pulls a picture out and converts it
 * through swscale into an RGBA frame that is kept between calls. That frame, its span, the scaler
 * and the recorded source format belong together: reinitDynamicStuff makes them as a set and Close
 * drops them as a set. Send needs a successful Initialize before it.
 */
#include "writer/internal/ingest/decode/ffmpeg_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace writer::ingest::decode {
namespace {

AVCodecID codecId(Codec codec) {
  switch (codec) {
    case Codec::kH265:
      return AV_CODEC_ID_HEVC;
    case Codec::kVP8:
      return AV_CODEC_ID_VP8;
    case Codec::kVP9:
      return AV_CODEC_ID_VP9;
    case Codec::kAV1:
      return AV_CODEC_ID_AV1;
  }
  // A value outside the enum ends here; avcodec_find_decoder finds nothing for it, so Initialize
  // fails.
  return AV_CODEC_ID_NONE;
}

// kMaxUnitBytes is 2^31 - 1 - 64, so this holds only while FFmpeg's padding is at most 64 bytes. A
// larger padding stops the build instead of overflowing an int size at run time.
static_assert(kMaxUnitBytes + AV_INPUT_BUFFER_PADDING_SIZE <= size_t{INT32_MAX});

}  // namespace

const support::Error& ErrUnitTooLarge() {
  static const support::Error e("unit is too large for the decoder");
  return e;
}

void QuietFFmpegLog() { av_log_set_level(AV_LOG_QUIET); }

void FFmpegDecoder::CodecContextFree::operator()(AVCodecContext* c) const {
  // avcodec_close alone would leave the context itself allocated.
  avcodec_free_context(&c);
}

// av_frame_free wants the address of a pointer in order to null it; here it nulls only the local
// parameter.
void FFmpegDecoder::FrameFree::operator()(AVFrame* f) const { av_frame_free(&f); }

void FFmpegDecoder::SwsFree::operator()(SwsContext* s) const { sws_freeContext(s); }

support::Status FFmpegDecoder::Initialize() {
  static const support::Error noDecoder("avcodec_find_decoder() failed");
  static const support::Error noContext("avcodec_alloc_context3() failed");
  static const support::Error notOpened("avcodec_open2() failed");
  static const support::Error noFrame("av_frame_alloc() failed");
  // Closing first means that a failure further down leaves the decoder closed, and Send then
  // reports it as not initialized.
  Close();
  const AVCodec* codec = avcodec_find_decoder(codecId(codec_));
  if (codec == nullptr) return support::Fail(noDecoder);
  std::unique_ptr<AVCodecContext, CodecContextFree> ctx(avcodec_alloc_context3(codec));
  if (!ctx) return support::Fail(noContext);
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return support::Fail(notOpened);
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!frame) return support::Fail(noFrame);
  // The members are set only once every step has succeeded; until then an early return frees the
  // local owners.
  codecCtx = std::move(ctx);
  yuv420Frame = std::move(frame);
  return {};
}

support::Result<std::optional<RGBAPicture>> FFmpegDecoder::Send(std::span<const uint8_t> unit) {
  static const support::Error notOpen("decoder is not initialized");
  static const support::Error scaleFailed("sws_scale() failed");
  if (!codecCtx) return support::Fail(notOpen);
  if (unit.empty()) return std::nullopt;
  if (unit.size() > kMaxUnitBytes) return support::Fail(ErrUnitTooLarge());

  // A packet without a buffer reference: FFmpeg copies the bytes it keeps before the send
  // returns.
  AVPacket pkt{};
  pkt.data = const_cast<uint8_t*>(unit.data());
  // The cast cannot overflow, because the size was checked against kMaxUnitBytes above.
  pkt.size = static_cast<int>(unit.size());
  int sent = avcodec_send_packet(codecCtx.get(), &pkt);
  // In this branch the picture converted below comes from an earlier unit, not from the one just
  // passed in.
  if (sent == AVERROR(EAGAIN)) {
    // The decoder still holds a picture from an earlier unit (a packet that gave two): take it
    // out so that this unit is not refused, and with it every later one.
    if (avcodec_receive_frame(codecCtx.get(), yuv420Frame.get()) < 0) return std::nullopt;
    (void)avcodec_send_packet(codecCtx.get(), &pkt);
  } else if (sent < 0) {
    return std::nullopt;
  } else if (avcodec_receive_frame(codecCtx.get(), yuv420Frame.get()) < 0) {
    // A decoder that needs more input and one that failed on this unit both end here, without an
    // error.
    return std::nullopt;
  }

  const AVFrame& src = *yuv420Frame;
  // The null test comes first because the others read rgbaFrame. The format has its own test: a
  // change from 4:2:0 to 4:4:4 at 320x240 leaves both sizes equal, yet the old scaler would
  // misread the planes.
  if (!rgbaFrame || rgbaFrame->width != src.width || rgbaFrame->height != src.height ||
      src.format != swsSourceFormat_) {
    ORV_RETURN_IF_ERROR(reinitDynamicStuff());
  }
  if (sws_scale(swsCtx.get(), src.data, src.linesize, 0, src.height, rgbaFrame->data,
                rgbaFrame->linesize) < 0) {
    return support::Fail(scaleFailed);
  }
  return RGBAPicture{rgbaFramePtr, rgbaFrame->width * 4,
                     Rectangle{{0, 0}, {rgbaFrame->width, rgbaFrame->height}}};
}

support::Status FFmpegDecoder::reinitDynamicStuff() {
  static const support::Error noFrame("av_frame_alloc() failed");
  static const support::Error noBuffer("av_frame_get_buffer() failed");
  static const support::Error noScaler("sws_getContext() failed");
  static const support::Error badSize("av_image_get_buffer_size() failed");
  // The old set goes before anything can fail. After an error rgbaFrame is null, so the next
  // picture tries again.
  swsCtx.reset();
  rgbaFramePtr = {};
  rgbaFrame.reset();
  swsSourceFormat_ = AV_PIX_FMT_NONE;

  const AVFrame& src = *yuv420Frame;
  // Bounded before anything is allocated for it.
  const int size = av_image_get_buffer_size(AV_PIX_FMT_RGBA, src.width, src.height, 1);
  if (size < 0) return support::Fail(badSize);
  // A picture of exactly 2^30 bytes passes, such as 16384 x 16384 x 4; 1920x1080 needs 8,294,400.
  if (static_cast<size_t>(size) > kMaxRGBABytes) return support::Fail(ErrPictureTooLarge());

  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!frame) return support::Fail(noFrame);
  frame->format = AV_PIX_FMT_RGBA;
  frame->width = src.width;
  frame->height = src.height;
  frame->color_range = AVCOL_RANGE_JPEG;
  // Alignment 1 makes the line size exactly width * 4, so the pixels are one packed span.
  if (av_frame_get_buffer(frame.get(), 1) < 0) return support::Fail(noBuffer);
  // Both sizes are equal, so this converts the pixel format without resizing the picture.
  std::unique_ptr<SwsContext, SwsFree> sws(
      sws_getContext(src.width, src.height, static_cast<AVPixelFormat>(src.format), frame->width,
                     frame->height, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!sws) return support::Fail(noScaler);

  rgbaFramePtr = std::span<uint8_t>(frame->data[0], static_cast<size_t>(size));
  // Moving the owner does not move the pixels, so the span taken just before stays valid.
  rgbaFrame = std::move(frame);
  swsCtx = std::move(sws);
  swsSourceFormat_ = src.format;
  ++reinitializations_;
  return {};
}

// Resetting an empty owner does nothing, which makes repeated calls harmless. The codec choice and
// the reinitialization count are kept, so Initialize can open the decoder again.
void FFmpegDecoder::Close() {
  swsCtx.reset();
  rgbaFramePtr = {};
  rgbaFrame.reset();
  swsSourceFormat_ = AV_PIX_FMT_NONE;
  yuv420Frame.reset();
  codecCtx.reset();
}

}  // namespace writer::ingest::decode
