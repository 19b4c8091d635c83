/*
 * Writes HLS media and master playlists as text and refuses values that would break their line
 * structure. Encode for a media playlist checks the playlist's own strings, writes the header with
 * the target duration of its segments, then appends each segment. EncodeHeader and EncodeSegment
 * also work alone, so a caller can build a playlist piece by piece. The checks matter because
 * strings are inserted unescaped: a line break or quote inside one would start a new line or end
 * an attribute early.
 */
#include "media/hls/playlist.h"

#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace hls {
namespace {

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// §4.1: a URI line is any non-blank line that does not begin with "#".
support::Status CheckUri(std::string_view uri) {
  // A leading # would make the line a tag or comment, and a blank one would be skipped, leaving
  // the segment without a URI. The {:?} format escapes the text, so the message itself stays on
  // one line.
  if (uri.empty() || uri.front() == '#' || HasLineBreak(uri) ||
      uri.find_first_not_of(" \t") == std::string_view::npos) {
    return support::Fail(fmt::format("hls: invalid URI line {:?}", uri));
  }
  return {};
}

// §4.2: a quoted-string holds no double quote, carriage return or line feed.
support::Status CheckQuoted(std::string_view attribute, std::string_view value) {
  if (value.find_first_of("\"\r\n") != std::string_view::npos) {
    return support::Fail(fmt::format("hls: invalid {} value {:?}", attribute, value));
  }
  return {};
}

// isfinite turns away NaN as well as the infinities.
bool IsDuration(double d) { return std::isfinite(d) && d >= 0; }

// EncodeHeader has no way to report an error, so it leaves out a map URI that cannot be quoted.
// Encode refuses such a URI before it gets there.
bool MapWritable(const MediaPlaylist& p) {
  return !p.MapUri.empty() && CheckQuoted("URI", p.MapUri).has_value();
}

}  // namespace

uint64_t TargetDuration(const MediaPlaylist& playlist) {
  double longest = 0;
  for (const auto& s : playlist.Segments) longest = std::max(longest, s.Duration);
  // Rounded up so that no segment is longer than the target: 9.6 gives 10. Without segments the
  // result is 0.
  return static_cast<uint64_t>(std::ceil(longest));
}

std::string EncodeHeader(const MediaPlaylist& playlist, uint64_t targetDuration) {
  const bool map = MapWritable(playlist);
  // A map raises the version to at least 7: 3 becomes 7, while 8 stays.
  std::string out = fmt::format("#EXTM3U\n#EXT-X-VERSION:{}\n",
                                map ? std::max(playlist.Version, 7) : playlist.Version);
  if (!playlist.PlaylistType.empty()) {
    out += fmt::format("#EXT-X-PLAYLIST-TYPE:{}\n", playlist.PlaylistType);
  }
  out += fmt::format("#EXT-X-MEDIA-SEQUENCE:{}\n", playlist.MediaSequence);
  // An absent tag means 0, so 0 is not written.
  if (playlist.DiscontinuitySequence != 0) {
    out += fmt::format("#EXT-X-DISCONTINUITY-SEQUENCE:{}\n", playlist.DiscontinuitySequence);
  }
  out += fmt::format("#EXT-X-TARGETDURATION:{}\n", targetDuration);
  if (map) out += fmt::format("#EXT-X-MAP:URI=\"{}\"\n", playlist.MapUri);
  return out;
}

support::Result<std::string> EncodeSegment(const MediaSegment& s) {
  ORV_RETURN_IF_ERROR(CheckUri(s.Uri));
  // The bound keeps the target duration within 64 bits.
  if (!IsDuration(s.Duration) || s.Duration > 1e15) {
    return support::Fail(fmt::format("hls: invalid segment duration {}", s.Duration));
  }
  if (HasLineBreak(s.Title)) return support::Fail("hls: segment title holds a line break");
  // The discontinuity tag has to come before the segment it applies to. A duration of 4 with the
  // title a and the URI b gives "#EXTINF:4.000,a" and then "b" on its own line.
  return fmt::format("{}#EXTINF:{:.3f},{}\n{}\n", s.Discontinuity ? "#EXT-X-DISCONTINUITY\n" : "",
                     s.Duration, s.Title, s.Uri);
}

support::Result<std::string> Encode(const MediaPlaylist& playlist) {
  // The type is written without quotes, so a comma is refused along with line breaks.
  if (playlist.PlaylistType.find_first_of(",\r\n") != std::string::npos) {
    return support::Fail("hls: invalid playlist type");
  }
  if (!playlist.MapUri.empty()) ORV_RETURN_IF_ERROR(CheckQuoted("URI", playlist.MapUri));
  std::string out = EncodeHeader(playlist, TargetDuration(playlist));
  for (const auto& s : playlist.Segments) {
    auto text = EncodeSegment(s);
    // One bad segment fails the whole playlist; no partial text is returned.
    if (!text) return support::Fail(text.error());
    out += *text;
  }
  if (playlist.EndList) out += "#EXT-X-ENDLIST\n";
  return out;
}

support::Result<std::string> Encode(const MasterPlaylist& playlist) {
  std::string out = fmt::format("#EXTM3U\n#EXT-X-VERSION:{}\n", playlist.Version);
  for (const auto& v : playlist.Variants) {
    ORV_RETURN_IF_ERROR(CheckUri(v.Uri));
    ORV_RETURN_IF_ERROR(CheckQuoted("CODECS", v.Codecs));
    ORV_RETURN_IF_ERROR(CheckQuoted("NAME", v.Name));
    // Zero is refused too; a variant with unknown frame rate leaves the optional empty.
    if (v.FrameRate && (!std::isfinite(*v.FrameRate) || *v.FrameRate <= 0 || *v.FrameRate > 1e9)) {
      return support::Fail(fmt::format("hls: invalid FRAME-RATE {}", *v.FrameRate));
    }
    // §4.3.4.2: BANDWIDTH is the only required attribute, so it can open the list even when
    // PROGRAM-ID is absent.
    std::vector<std::string> attrs;
    if (v.ProgramId) attrs.push_back(fmt::format("PROGRAM-ID={}", *v.ProgramId));
    attrs.push_back(fmt::format("BANDWIDTH={}", v.Bandwidth));
    if (v.AverageBandwidth) {
      attrs.push_back(fmt::format("AVERAGE-BANDWIDTH={}", *v.AverageBandwidth));
    }
    // Empty strings stand for absent attributes and are left out, as with NAME below.
    if (!v.Codecs.empty()) attrs.push_back(fmt::format("CODECS=\"{}\"", v.Codecs));
    if (v.Resolution) {
      attrs.push_back(fmt::format("RESOLUTION={}x{}", v.Resolution->Width, v.Resolution->Height));
    }
    if (!v.Name.empty()) attrs.push_back(fmt::format("NAME=\"{}\"", v.Name));
    if (v.FrameRate) attrs.push_back(fmt::format("FRAME-RATE={:.3f}", *v.FrameRate));
    // The URI must be on the line right after the tag, as that is how a player ties the two
    // together.
    out += fmt::format("#EXT-X-STREAM-INF:{}\n{}\n", fmt::join(attrs, ","), v.Uri);
  }
  return out;
}

// Percent-encodes every byte outside the unreserved set of RFC 3986. The slash is encoded too, so
// a path has to be passed one segment at a time: "a b/c" gives "a%20b%2Fc". A percent sign becomes
// %25, so escaping twice changes the result.
std::string EscapePathSegment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  // Unsigned, so that bytes from 0x80 up format as two hex digits and not as negative numbers;
  // UTF-8 text is encoded byte by byte.
  for (unsigned char c : segment) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace hls
