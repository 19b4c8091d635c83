// The audio of a recording: one received packet of the camera's audio as 8 kHz mono samples
// on the session's time line.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "media/rtp/depacketizer.h"
#include "media/rtsp/description.h"
#include "writer/internal/ingest/decode/audio_decoder.h"
#include "writer/internal/ingest/formats/process.h"

namespace writer::ingest::formats {

struct AudioInput {
  const ::rtsp::Media* Media = nullptr;
  const ::rtsp::Format* Format = nullptr;
  std::unique_ptr<rtp::Depacketizer> Depacketizer;  // none for Opus: a payload is a packet
  std::unique_ptr<decode::AudioDecoder> Decoder;
};

// Sets up the decoding of the audio that the lookup label names ("G711", "AAC", "LPCM",
// "OPUS"), taking the first format of that kind in the description.
[[nodiscard]] support::Result<AudioInput> OpenAudio(std::string_view label,
                                                    const ::rtsp::Description& desc);

// The samples of one packet; Pts counts 8 kHz ticks and is the time of the first sample.
// A packet that completes nothing gives no samples.
[[nodiscard]] support::Result<Timed<std::vector<int16_t>>> ProcessAudio(
    PacketTimer& c, AudioInput& in, const ::rtsp::RTPPacket& pkt);

}  // namespace writer::ingest::formats
