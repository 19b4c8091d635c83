/*
 * Brings camera audio, one unit at a time, to 8 kHz mono 16-bit samples and tells where they lie
 * on the unit's own clock. Make checks the stream's description and opens an FFmpeg decoder for
 * AAC and Opus; for the other codecs codec_ stays null and Decode expands the bytes itself into
 * pcm_. Both ways then meet in ensureSwr, which sets up the resampler for the format at hand, and
 * in resample, which appends the samples. Resampler and decoder keep state between calls, so units
 * must come in stream order.
 */
#include "writer/internal/ingest/decode/audio_decoder.h"

#include <cstring>
#include <optional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace writer::ingest::decode {
support::Error AvError(const char* what, int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return support::Error(std::string(what) + ": " + buf);
}

int16_t MuLawToLinear(uint8_t code) {
  // ITU-T G.711 section 2: the code is sent inverted; bias 0x84.
  code = static_cast<uint8_t>(~code);
  // The low four bits are the step and the next three the shift. Code 0x00 inverts to 0xFF: (15 <<
  // 3) + 132 = 252, shifted by 7 is 32256, and the sign bit gives 132 - 32256 = -32124. Code 0xFF
  // gives 0.
  int t = ((code & 0x0F) << 3) + 0x84;
  t <<= (code & 0x70) >> 4;
  return static_cast<int16_t>((code & 0x80) ? (0x84 - t) : (t - 0x84));
}

int16_t ALawToLinear(uint8_t code) {
  // ITU-T G.711 section 3: even bits inverted.
  code ^= 0x55;
  int t = (code & 0x0F) << 4;
  int seg = (code & 0x70) >> 4;
  if (seg == 0) {
    // Half a step of 16, which puts the value in the middle of its interval: code 0xD5 becomes
    // 0x80 and gives 8.
    t += 8;
  } else {
    // The same half step plus the leading bit that higher segments imply. Code 0xAA becomes 0xFF:
    // 240 + 264 = 504, shifted by 6 is 32256.
    t += 0x108;
    t <<= seg - 1;
  }
  return static_cast<int16_t>((code & 0x80) ? t : -t);
}

support::Result<std::unique_ptr<AudioDecoder>> AudioDecoder::Make(const AudioStreamInfo& info) {
  // Rate and channel count are divisors later on, so zero must not get past this check.
  if (info.SampleRate <= 0 || info.Channels <= 0 || info.Channels > 8) {
    return support::Fail("audio of " + std::to_string(info.SampleRate) + " Hz with " +
                         std::to_string(info.Channels) + " channels is not supported");
  }
  std::unique_ptr<AudioDecoder> d(new AudioDecoder(info));
  // If open fails halfway, d's destructor frees what it had allocated.
  ORV_RETURN_IF_ERROR(d->open());
  return d;
}

AudioDecoder::~AudioDecoder() {
  swr_free(&swr_);
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&codec_);
}

support::Status AudioDecoder::open() {
  AVCodecID id = AV_CODEC_ID_NONE;
  switch (info_.Codec) {
    case AudioCodec::kAAC:
      id = AV_CODEC_ID_AAC;
      break;
    case AudioCodec::kOpus:
      id = AV_CODEC_ID_OPUS;
      break;
    case AudioCodec::kPCMU:
    case AudioCodec::kPCMA:
    case AudioCodec::kL8:
    case AudioCodec::kL16:
    case AudioCodec::kL24:
      // No decoder is needed; the null codec_ is what sends Decode down its own path.
      return {};
  }
  const AVCodec* codec = avcodec_find_decoder(id);
  if (codec == nullptr) return support::Fail("audio decoder not found");
  codec_ = avcodec_alloc_context3(codec);
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
  if (codec_ == nullptr || frame_ == nullptr || packet_ == nullptr) {
    return support::Fail("audio decoder: out of memory");
  }
  codec_->sample_rate = info_.SampleRate;
  // Keep the decoder's start-up samples (Opus pre-skip): each unit's output then begins at the
  // unit's own time, which is what the caller times the samples by.
  codec_->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
  av_channel_layout_default(&codec_->ch_layout, info_.Channels);
  if (!info_.Config.empty()) {
    // The context frees extradata with FFmpeg's allocator, so it must come from there. The zeroed
    // padding is for bit readers that run past the end, and all of it must be in place before
    // avcodec_open2.
    codec_->extradata =
        static_cast<uint8_t*>(av_mallocz(info_.Config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (codec_->extradata == nullptr) return support::Fail("audio decoder: out of memory");
    std::memcpy(codec_->extradata, info_.Config.data(), info_.Config.size());
    codec_->extradata_size = static_cast<int>(info_.Config.size());
  }
  if (int r = avcodec_open2(codec_, codec, nullptr); r < 0)
    return support::Fail(AvError("open audio decoder", r));
  return {};
}

support::Result<int64_t> AudioDecoder::resample(const uint8_t* const* data, int samples,
                                                std::vector<int16_t>& out) {
  // The input already has the output's form, so samples are copied one to one and start at the
  // unit's own time.
  if (swr_ == nullptr) {
    const auto* in = reinterpret_cast<const int16_t*>(data[0]);
    out.insert(out.end(), in, in + samples);
    return 0;
  }
  // An upper bound that includes samples held from before; out grows by it and is cut to the real
  // count after the conversion.
  const int room = swr_get_out_samples(swr_, samples);
  if (room < 0) return support::Fail(AvError("resample audio", room));
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(room));
  uint8_t* dst = reinterpret_cast<uint8_t*>(out.data() + at);
  int got = swr_convert(swr_, &dst, room, const_cast<const uint8_t**>(data), samples);
  if (got < 0) {
    // Takes back the room added by this call, so no unwritten samples stay in out.
    out.resize(at);
    return support::Fail(AvError("resample audio", got));
  }
  out.resize(at + static_cast<size_t>(got));
  // The output ends where the input ends, less what the resampler still holds; counted from
  // the end, the start needs no knowledge of the resampler's start-up.
  const int64_t inputTicks = av_rescale(samples, kRecordedRate, swrRate_);
  // 480 samples at 48 kHz are 80 ticks. If 64 come out and 16 are held, the start is 80 - 16 - 64
  // = 0; if the next 480 give 80 with 16 still held, it is -16, as the first 16 belong to the unit
  // before.
  return inputTicks - swr_get_delay(swr_, kRecordedRate) - got;
}

support::Result<int64_t> AudioDecoder::Decode(std::span<const uint8_t> unit,
                                              std::vector<int16_t>& out) {
  auto ensureSwr = [&](int rate, int channels, AVSampleFormat fmt) -> support::Status {
    if (rate == kRecordedRate && channels == 1 && fmt == AV_SAMPLE_FMT_S16) {
      // A null swr_ is what tells resample to copy, so one left from an earlier format must go.
      swr_free(&swr_);
      swrRate_ = rate, swrChannels_ = channels, swrFormat_ = fmt;
      return {};
    }
    // Kept while the format stays the same, because it holds the end of the previous unit.
    if (swr_ != nullptr && rate == swrRate_ && channels == swrChannels_ && fmt == swrFormat_) {
      return {};
    }
    swr_free(&swr_);
    AVChannelLayout inLayout, outLayout;
    av_channel_layout_default(&inLayout, channels);
    av_channel_layout_default(&outLayout, 1);
    int r = swr_alloc_set_opts2(&swr_, &outLayout, AV_SAMPLE_FMT_S16, kRecordedRate, &inLayout, fmt,
                                rate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    if (r >= 0) r = swr_init(swr_);
    if (r < 0) {
      // Leaves swr_ null, so the next call that needs a resampler builds a new one.
      swr_free(&swr_);
      return support::Fail(AvError("set up audio resampler", r));
    }
    swrRate_ = rate, swrChannels_ = channels, swrFormat_ = fmt;
    return {};
  };

  if (codec_ == nullptr) {
    // Table and PCM codecs: interleaved 16-bit first.
    const size_t width = info_.Codec == AudioCodec::kL16   ? 2
                         : info_.Codec == AudioCodec::kL24 ? 3
                                                           : 1;
    // Bytes short of a whole sample at the end are dropped: 5 bytes of L24 give one sample.
    const size_t n = unit.size() / width;
    pcm_.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* p = &unit[i * width];
      switch (info_.Codec) {
        case AudioCodec::kPCMU:
          pcm_[i] = MuLawToLinear(p[0]);
          break;
        case AudioCodec::kPCMA:
          pcm_[i] = ALawToLinear(p[0]);
          break;
        case AudioCodec::kL8:  // RFC 3551 section 4.5.10: unsigned, offset 128
          // 0 gives -32768, 128 gives 0 and 255 gives 32512.
          pcm_[i] = static_cast<int16_t>((p[0] - 128) << 8);
          break;
        case AudioCodec::kL16:
        case AudioCodec::kL24:  // network byte order; L24 keeps its upper 16 bits
          // The cast restores the sign: bytes 0xFF 0xFE give -2.
          pcm_[i] = static_cast<int16_t>((p[0] << 8) | p[1]);
          break;
        // Not reached, as open sets codec_ for these two; they are named so that the switch covers
        // the whole enum.
        case AudioCodec::kAAC:
        case AudioCodec::kOpus:
          break;
      }
    }
    ORV_RETURN_IF_ERROR(ensureSwr(info_.SampleRate, info_.Channels, AV_SAMPLE_FMT_S16));
    const uint8_t* planes[] = {reinterpret_cast<const uint8_t*>(pcm_.data())};
    // n counts the samples of all channels, while resample wants them per channel: 320 in stereo
    // are 160.
    return resample(planes, static_cast<int>(n / static_cast<size_t>(info_.Channels)), out);
  }

  if (unit.empty()) return 0;  // an empty packet would start the decoder's drain
  if (unit.size() > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
    return support::Fail("audio unit too large");
  }
  // Copied because FFmpeg reads padding after the data, which the caller's span does not promise.
  if (int r = av_new_packet(packet_, static_cast<int>(unit.size())); r < 0) {
    return support::Fail(AvError("decode audio", r));
  }
  std::memcpy(packet_->data, unit.data(), unit.size());
  int r = avcodec_send_packet(codec_, packet_);
  av_packet_unref(packet_);
  // Damaged input is dropped like a lost packet: the stream goes on.
  if (r < 0 && r != AVERROR(EAGAIN)) return 0;
  std::optional<int64_t> first;
  // Any negative result ends the loop, be it EAGAIN for more input or a decoding error, and the
  // samples already appended stay.
  while ((r = avcodec_receive_frame(codec_, frame_)) >= 0) {
    // The frame's own format counts, not info_: HE-AAC, for one, can come out at twice the rate of
    // its core.
    auto st = ensureSwr(frame_->sample_rate, frame_->ch_layout.nb_channels,
                        static_cast<AVSampleFormat>(frame_->format));
    if (!st) {
      av_frame_unref(frame_);
      return support::Fail(st.error());
    }
    auto offset = resample(frame_->extended_data, frame_->nb_samples, out);
    av_frame_unref(frame_);
    if (!offset) return support::Fail(offset.error());
    // Later frames follow directly in out, so the first offset places them all.
    if (!first) first = *offset;
  }
  return first.value_or(0);
}

}  // namespace writer::ingest::decode
