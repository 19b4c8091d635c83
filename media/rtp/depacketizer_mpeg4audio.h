// MPEG-4 audio over RTP, in either of its two forms: mpeg4-generic (RFC 3640: AU headers with
// size, index and index-delta fields; one access unit may span packets) or MP4A-LATM (RFC 6416,
// with the StreamMuxConfig out of band). A unit is the list of access units a packet completed.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "media/rtp/assembly.h"
#include "media/rtp/depacketizer.h"

namespace rtp {

class BitReader;

struct MPEG4AudioConfig {
  bool LATM = false;
  // RFC 3640 section 4.1, for the generic form: widths in bits of the AU header fields.
  int SizeLength = 13;
  int IndexLength = 3;
  int IndexDeltaLength = 3;
  // For LATM: the StreamMuxConfig of the format's config parameter (RFC 6416 section 7.1). It
  // gives the number of subframes per audioMuxElement; empty means one.
  std::vector<uint8_t> StreamMuxConfig = {};
  // For LATM: cpresent=1, the StreamMuxConfig inside the audioMuxElements (then the one above
  // is not used). An element that holds none reuses the last one received.
  bool CPresent = false;
};

class MPEG4AudioDepacketizer final : public Depacketizer {
 public:
  // Fails for field widths that the generic form cannot use (a size length of 0, meaning
  // constant-size units, is not supported) and for a StreamMuxConfig with several programs or
  // layers.
  [[nodiscard]] static support::Result<std::unique_ptr<MPEG4AudioDepacketizer>> Create(
      const MPEG4AudioConfig& config);

  support::Result<Decoded> Decode(const Packet& pkt) override;

 private:
  explicit MPEG4AudioDepacketizer(const MPEG4AudioConfig& config) : config_(config) {}
  support::Result<Decoded> decodeGeneric(const Packet& pkt);
  support::Result<Decoded> decodeLATM(const Packet& pkt);

  // What the audioMuxElements need of a StreamMuxConfig.
  struct MuxConfig {
    unsigned SubFrames = 1;  // payloads per audioMuxElement
    uint32_t OtherDataBits = 0;
  };
  static support::Result<MuxConfig> readStreamMuxConfig(BitReader& r, bool inBand);

  MPEG4AudioConfig config_;
  MuxConfig mux_;
  bool haveMux_ = false;  // an in-band StreamMuxConfig has been received
  Continuity continuity_;
  UnitBuffer fragment_{kMaxAudioUnitSize, 1};
  uint32_t fragmentAUSize_ = 0;  // the whole size of the fragmented access unit (generic form)
};

}  // namespace rtp
