// What a published transport stream is, as the playlists need it: measured once, when the stream
// is made, and kept in the resolution directory's index afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace camcore::gen {

struct StreamFacts {
  double Duration = 0;  // seconds the stream plays; 0: unknown
  uint64_t Bytes = 0;
  // The most bytes that fall within one whole second of the stream's decoding timeline (seconds
  // counted from its first picture), the measure of RFC 8216 §4.3.4.2 BANDWIDTH; 0: unknown.
  uint64_t PeakSecondBytes = 0;
  uint64_t Frames = 0;   // pictures; 0 means nothing to show, and such a stream is not published
  double FrameRate = 0;  // pictures per second from the decoding times; 0: unknown
  std::string Codecs;    // RFC 6381 list ("avc1.64001F,mp4a.40.2"); empty: unknown
};

// Reads the facts out of a whole transport stream (ISO/IEC 13818-1 packets of 188 bytes): the
// video PES packets (stream ids 0xE0-0xEF) give the pictures and their times; every packet is
// counted in the second of the last picture started before it. codecs is left empty: the stream
// does not say it without parsing the elementary stream, which its muxer knows better. For
// streams made before their figures were kept.
StreamFacts ScanTransportStream(std::string_view ts);

}  // namespace camcore::gen
