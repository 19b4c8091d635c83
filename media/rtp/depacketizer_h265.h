// H.265 over RTP (RFC 7798): single NAL unit packets, aggregation packets and fragmentation
// units, with decoding order numbers (DONL, DOND) when sprop-max-don-diff is above 0. A unit is
// one access unit; NAL units come bare, without start codes.
//
// An access unit ends at the marker bit (section 4.1), or where the timestamp changes after a
// picture, for senders that set no marker. A marked unit that holds no picture yet (parameter
// sets, SEI) joins the picture that follows; a sender seen to mark more than the last packet of
// a picture is then read by timestamps alone.
//
// Loss costs only what was lost: a unit with missing packets is still given out, with every NAL
// unit that arrived whole, and with the received beginning of a fragmented slice segment when
// that beginning holds the segment's header (so that a decoder can conceal the rest). Fragments
// after a hole are dropped, and packets of two timestamps are never put into one picture.
//
// With decoding order numbers, the NAL units of an access unit are given in decoding order;
// access units are taken as they come (each is one RTP timestamp, 6.2).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "media/h265/slice.h"
#include "media/rtp/assembly.h"
#include "media/rtp/depacketizer.h"
#include "media/rtp/nal_access_unit.h"

namespace rtp {

struct H265Config {
  // sprop-max-don-diff of the format (RFC 7798 section 7.1): above 0, packets carry DONL and
  // DOND fields.
  int MaxDONDiff = 0;
  // VPS, SPS and PPS NAL units known beforehand (sprop-vps, sprop-sps, sprop-pps); more are
  // learnt in-band.
  std::vector<std::vector<uint8_t>> ParameterSets = {};
};

class H265Depacketizer final : public Depacketizer {
 public:
  [[nodiscard]] static support::Result<std::unique_ptr<H265Depacketizer>> Create(
      const H265Config& config);

  support::Result<Decoded> Decode(const Packet& pkt) override;
  std::optional<uint32_t> UnitTimestamp() const override { return state_.GivenTimestamp; }

 private:
  H265Depacketizer() = default;
  // Takes the payload into the unit in progress; false when it was a fragment to drop.
  support::Result<bool> take(std::span<const uint8_t> payload);
  support::Result<bool> takeFragment(std::span<const uint8_t> payload);
  support::Status takeAggregated(std::span<const uint8_t> body);
  // The parts of the unit in progress, in decoding order.
  Unit finish();

  bool withDon_ = false;
  h265::SliceHeaderReader headers_;
  NalAccessUnit state_;
  UnitBuffer& au_ = state_.Au;
  std::vector<uint16_t> dons_;  // decoding order number of each part, with DONL
};

}  // namespace rtp
