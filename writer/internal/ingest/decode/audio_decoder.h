// Camera audio to the 8 kHz mono 16-bit samples the recordings carry: G.711 by table, linear
// PCM by conversion, AAC and Opus with FFmpeg's decoders; whatever is not 8 kHz mono already
// goes through libswresample. FFmpeg types are only declared here.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "support/error.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

namespace writer::ingest::decode {

enum class AudioCodec { kPCMU, kPCMA, kL8, kL16, kL24, kAAC, kOpus };

struct AudioStreamInfo {
  AudioCodec Codec = AudioCodec::kPCMU;
  int SampleRate = 8000;
  int Channels = 1;
  // AAC: the AudioSpecificConfig (ISO/IEC 14496-3 1.6.2.1); empty otherwise.
  std::vector<uint8_t> Config;
};

inline constexpr int kRecordedRate = 8000;

// "<what>: <FFmpeg's text for code>".
support::Error AvError(const char* what, int code);

class AudioDecoder {
 public:
  [[nodiscard]] static support::Result<std::unique_ptr<AudioDecoder>> Make(
      const AudioStreamInfo& info);
  ~AudioDecoder();
  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;

  // Decodes one unit (a G.711 or PCM payload, an AAC access unit, an Opus packet) and appends
  // its samples at 8 kHz mono to out. Returns where the first appended sample lies, in 8 kHz
  // ticks from the unit's own first sample (negative: the resampler held it from before).
  [[nodiscard]] support::Result<int64_t> Decode(std::span<const uint8_t> unit,
                                                std::vector<int16_t>& out);

 private:
  explicit AudioDecoder(AudioStreamInfo info) : info_(std::move(info)) {}
  support::Status open();
  support::Result<int64_t> resample(const uint8_t* const* data, int samples,
                                    std::vector<int16_t>& out);

  AudioStreamInfo info_;
  AVCodecContext* codec_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwrContext* swr_ = nullptr;  // none when the input is 8 kHz mono 16-bit already
  int swrRate_ = 0, swrChannels_ = 0, swrFormat_ = -1;
  std::vector<int16_t> pcm_;  // interleaved input of the table and PCM codecs
};

// ITU-T G.711 expansions.
int16_t MuLawToLinear(uint8_t code);
int16_t ALawToLinear(uint8_t code);

}  // namespace writer::ingest::decode
