// H.264 over RTP (RFC 6184), non-interleaved: single NAL unit packets, STAP-A and FU-A. A unit is
// one access unit; NAL units come bare, without start codes.
//
// An access unit ends at the marker bit (section 5.1), or where the timestamp changes after a
// picture, for senders that set no marker. A marked unit that holds no picture yet (parameter
// sets, SEI) joins the picture that follows; a sender seen to mark more than the last packet of
// a picture is then read by timestamps alone.
//
// Loss costs only what was lost: a unit with missing packets is still given out, with every NAL
// unit that arrived whole, and with the received beginning of a fragmented slice when that
// beginning holds the slice header (so that a decoder can conceal the rest). Fragments after a
// hole are dropped, and packets of two timestamps are never put into one picture.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "media/rtp/assembly.h"
#include "media/rtp/depacketizer.h"
#include "media/rtp/h264_slice.h"
#include "media/rtp/nal_access_unit.h"

namespace rtp {

struct H264Config {
  // packetization-mode of the format (RFC 6184 section 8.1): 0 or 1. Mode 0 streams are read with
  // the mode 1 rules, since some senders aggregate anyway.
  int PacketizationMode = 1;
  // SPS and PPS NAL units known beforehand (sprop-parameter-sets); more are learnt in-band.
  std::vector<std::vector<uint8_t>> ParameterSets = {};
};

class H264Depacketizer final : public Depacketizer {
 public:
  // Fails for the interleaved mode (2), which needs reordering by decoding order number.
  [[nodiscard]] static support::Result<std::unique_ptr<H264Depacketizer>> Create(
      const H264Config& config);

  support::Result<Decoded> Decode(const Packet& pkt) override;
  std::optional<uint32_t> UnitTimestamp() const override { return state_.GivenTimestamp; }

 private:
  H264Depacketizer() = default;
  // Takes the payload into the unit in progress; false when it was a fragment to drop.
  support::Result<bool> take(std::span<const uint8_t> payload);

  H264SliceHeaders headers_;
  NalAccessUnit state_;
  UnitBuffer& au_ = state_.Au;
};

}  // namespace rtp
