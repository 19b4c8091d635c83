/*
 * Cuts a run of 8 kHz samples into frames of 1024 and encodes each with FFmpeg. Make opens the
 * encoder and allocates the one frame and packet that are reused throughout. Encode queues samples
 * in pending_ and calls encodeFrame while a whole frame is there; a shorter rest waits for the
 * next call. pendingPts_ moves together with pending_, so the two must change as a pair.
 */
#include "writer/internal/ingest/decode/aac_encoder.h"

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include "writer/internal/ingest/decode/audio_decoder.h"

namespace writer::ingest::decode {
support::Result<std::unique_ptr<AacEncoder>> AacEncoder::Make() {
  // Owned from the start, so an early return frees whatever was allocated by then.
  std::unique_ptr<AacEncoder> e(new AacEncoder());
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!codec) return support::Fail("no AAC encoder");
  e->codec_ = avcodec_alloc_context3(codec);
  e->frame_ = av_frame_alloc();
  e->packet_ = av_packet_alloc();
  if (!e->codec_ || !e->frame_ || !e->packet_) return support::Fail("AAC encoder: out of memory");
  e->codec_->sample_rate = kRecordedRate;
  e->codec_->sample_fmt = AV_SAMPLE_FMT_FLTP;
  e->codec_->bit_rate = 32000;
  // One tick is one sample, so a pts is a count of samples.
  e->codec_->time_base = AVRational{1, kRecordedRate};
  av_channel_layout_default(&e->codec_->ch_layout, 1);
  // The AudioSpecificConfig goes in extradata rather than in ADTS headers before each unit.
  e->codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (int rc = avcodec_open2(e->codec_, codec, nullptr); rc < 0) {
    return support::Fail(AvError("AAC encoder", rc));
  }
  // The encoder fills extradata while it opens, so it can be copied only now.
  e->config_.assign(e->codec_->extradata, e->codec_->extradata + e->codec_->extradata_size);
  e->frame_->format = AV_SAMPLE_FMT_FLTP;
  e->frame_->sample_rate = kRecordedRate;
  e->frame_->nb_samples = kFrameSamples;
  av_channel_layout_default(&e->frame_->ch_layout, 1);
  // The buffer is sized from the format, sample count and layout, which must therefore be set
  // first.
  if (int rc = av_frame_get_buffer(e->frame_, 0); rc < 0) {
    return support::Fail(AvError("AAC encoder", rc));
  }
  return e;
}

AacEncoder::~AacEncoder() {
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&codec_);
}

support::Status AacEncoder::encodeFrame(std::vector<Unit>& out) {
  // The encoder may still hold the buffer of the last frame; this gives a fresh one instead of
  // overwriting it.
  if (int rc = av_frame_make_writable(frame_); rc < 0) return support::Fail(AvError("AAC", rc));
  std::copy(pending_.begin(), pending_.begin() + kFrameSamples,
            reinterpret_cast<float*>(frame_->data[0]));
  frame_->pts = pendingPts_;
  pending_.erase(pending_.begin(), pending_.begin() + kFrameSamples);
  pendingPts_ += kFrameSamples;
  if (int rc = avcodec_send_frame(codec_, frame_); rc < 0) return support::Fail(AvError("AAC", rc));
  for (;;) {
    int rc = avcodec_receive_packet(codec_, packet_);
    // EAGAIN is the normal end: the encoder wants more input. It may hold samples back, so a unit
    // takes its time from the packet and not from the frame just sent.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
    if (rc < 0) return support::Fail(AvError("AAC", rc));
    out.push_back(
        {std::vector<uint8_t>(packet_->data, packet_->data + packet_->size), packet_->pts});
    av_packet_unref(packet_);
  }
}

support::Status AacEncoder::Encode(int64_t pts, std::span<const int16_t> samples,
                                   std::vector<Unit>& out) {
  // With 1000 samples queued from pts 0, a call at 1000 joins on; a call at 1200 drops them and
  // starts again at 1200.
  if (pending_.empty() || pendingPts_ + static_cast<int64_t>(pending_.size()) != pts) {
    pending_.clear();
    pendingPts_ = pts;
  }
  for (int16_t s : samples) pending_.push_back(static_cast<float>(s) / 32768.0f);
  // 2500 queued samples give two frames and leave 452.
  while (pending_.size() >= static_cast<size_t>(kFrameSamples))
    ORV_RETURN_IF_ERROR(encodeFrame(out));
  return {};
}

}  // namespace writer::ingest::decode
