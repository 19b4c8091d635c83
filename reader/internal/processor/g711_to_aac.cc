#include "reader/internal/processor/g711_to_aac.h"

#include "reader/internal/processor/aac_encoder.h"

namespace reader::processor {

support::Result<std::vector<uint8_t>> ConvertLPCMToAAC(std::span<const uint8_t> pcmSamples) {
  VectorSink out;
  // Bit rate left at 0: the encoder layer picks its default.
  auto enc = AacEncoder::Make(out, kAacSampleRate, kAacChannels, 0);
  if (!enc) return support::Fail(support::Wrap("error creating encoder", enc.error()));
  SpanSource in(pcmSamples);
  if (auto st = (*enc)->Encode(in); !st) {
    (void)(*enc)->Close();
    return support::Fail(support::Wrap("error encoding", st.error()));
  }
  (void)(*enc)->Close();  // its error changes nothing about the frames already out
  return std::move(out.bytes);
}

}  // namespace reader::processor
