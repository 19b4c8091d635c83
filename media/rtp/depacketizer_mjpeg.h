// Motion JPEG over RTP (RFC 2435): a unit is one complete JPEG image, rebuilt from the fragments
// of a frame with the headers the payload leaves out: SOI, DQT (from Q or in-band tables), SOF0,
// the standard Huffman tables, DRI when restart markers are used, SOS, the scan data and EOI.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "media/rtp/assembly.h"
#include "media/rtp/depacketizer.h"

namespace rtp {

class MJPEGDepacketizer final : public Depacketizer {
 public:
  [[nodiscard]] static support::Result<std::unique_ptr<MJPEGDepacketizer>> Create();

  support::Result<Decoded> Decode(const Packet& pkt) override;

 private:
  MJPEGDepacketizer() = default;
  support::Result<Decoded> decodePayload(const Packet& pkt);

  Continuity continuity_;
  UnitBuffer frame_{kMaxVideoUnitSize, 1};
  size_t headerSize_ = 0;  // bytes of rebuilt JPEG headers in front of the scan data
  // In-band tables of a static Q (128-254) may be sent once and omitted later (RFC 2435 3.1.8).
  struct CachedTables {
    uint8_t Q;
    uint8_t Precision;
    std::vector<uint8_t> Data;
  };
  std::optional<CachedTables> cached_;
};

}  // namespace rtp
