// Encoders for HLS media and master playlists (RFC 8216). They produce exact text and refuse
// values that would break the line and attribute grammar instead of writing a playlist that a
// client parses differently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace hls {

// One media segment: an EXTINF tag and its URI line (RFC 8216 §4.3.2.1).
struct MediaSegment {
  std::string Uri;
  double Duration = 0;  // seconds; written with three decimals
  std::string Title;
  // §4.3.2.3: the segment follows a change of encoding or timestamps.
  bool Discontinuity = false;
};

struct MediaPlaylist {
  int Version = 6;
  // §4.3.3.5: "EVENT" (segments are only appended) or "VOD"; empty: no tag.
  std::string PlaylistType;
  uint64_t MediaSequence = 0;  // §4.3.3.2: sequence number of the first segment
  // §4.3.3.3: discontinuity tags removed from the front; the tag is written when nonzero.
  uint64_t DiscontinuitySequence = 0;
  std::vector<MediaSegment> Segments;
  bool EndList = false;  // §4.3.3.4: no segment will be added
  // §4.3.2.5: the media initialization section (an fMP4 init segment) every segment needs; empty:
  // none (MPEG-TS). A playlist with one is written as version 7 at least (§4.3.2.5, §7: fMP4
  // segments), whatever Version says.
  std::string MapUri;
};

// §4.3.3.1: every EXTINF duration, rounded to the nearest integer, must not exceed the target
// duration; the smallest whole number not below the longest duration always satisfies that.
uint64_t TargetDuration(const MediaPlaylist& playlist);

// The playlist text, each line ended by a line feed. Without EndList the playlist is a live one
// (§6.2.2).
support::Result<std::string> Encode(const MediaPlaylist& playlist);

// The parts of Encode, for writers that keep the text and append to it: the tags before the
// first segment (the segments themselves are not looked at; a MapUri that Encode would refuse is
// left out), and one segment's lines.
std::string EncodeHeader(const MediaPlaylist& playlist, uint64_t targetDuration);
support::Result<std::string> EncodeSegment(const MediaSegment& segment);

// §4.2 decimal-resolution.
struct Resolution {
  uint32_t Width = 0;
  uint32_t Height = 0;
};

// One EXT-X-STREAM-INF tag and its URI line (§4.3.4.2). Optional attributes that are absent or
// empty are left out; the attributes are written in the order of the members.
struct Variant {
  // Removed in protocol version 6 (§7); clients ignore attributes they do not know (§4.2).
  std::optional<uint32_t> ProgramId;
  uint64_t Bandwidth = 0;
  std::string Codecs;
  std::optional<hls::Resolution> Resolution;
  std::string Name;                 // not an RFC 8216 attribute of this tag; a label for people
  std::optional<double> FrameRate;  // written with three decimals, as §4.3.4.2 rounds it
  std::string Uri;
  std::optional<uint64_t> AverageBandwidth;  // written after BANDWIDTH
};

struct MasterPlaylist {
  int Version = 6;
  std::vector<Variant> Variants;
};

support::Result<std::string> Encode(const MasterPlaylist& playlist);

// Percent-encodes every byte but the RFC 3986 unreserved characters, so that any text can stand
// as one path segment of a relative URI.
std::string EscapePathSegment(std::string_view segment);

}  // namespace hls
