/*
 * Turns each packet of raw audio into a unit by itself, with no state kept between packets. Create
 * settles the one number Decode needs, the bytes taken by a sample across all channels, and Decode
 * refuses a payload that is not a multiple of it.
 */
#include "media/rtp/depacketizer_lpcm.h"

#include <string>

namespace rtp {
namespace {

constexpr int kMaxChannels = 255;

}  // namespace

support::Result<std::unique_ptr<LPCMDepacketizer>> LPCMDepacketizer::Create(
    const LPCMConfig& config) {
  if (config.BitDepth != 8 && config.BitDepth != 16 && config.BitDepth != 24 &&
      config.BitDepth != 32) {
    return support::Fail("LPCM bit depth " + std::to_string(config.BitDepth) + " is not supported");
  }
  if (config.ChannelCount < 1 || config.ChannelCount > kMaxChannels) {
    return support::Fail("LPCM channel count " + std::to_string(config.ChannelCount) +
                         " is invalid");
  }
  // 24 bits and 2 channels give 24 / 8 * 2 = 6 bytes. The checks above keep this at 1 or more, so
  // the modulo in Decode never divides by zero.
  size_t sampleSize = static_cast<size_t>(config.BitDepth / 8 * config.ChannelCount);
  return std::unique_ptr<LPCMDepacketizer>(new LPCMDepacketizer(sampleSize));
}

support::Result<Decoded> LPCMDepacketizer::Decode(const Packet& pkt) {
  // An empty payload passes, as 0 % n is 0, and gives one empty entry.
  if (pkt.Payload.size() % sampleSize_ != 0) {
    return support::Fail("LPCM payload of " + std::to_string(pkt.Payload.size()) +
                         " bytes does not hold whole samples of " + std::to_string(sampleSize_));
  }
  Unit out;
  out.emplace_back(pkt.Payload.begin(), pkt.Payload.end());
  return out;
}

}  // namespace rtp
