// Camera names: what names a camera's directory, logs, stream identifier and playlists. A name
// comes from the address alone, so it must never carry the address's credentials, never leave
// its directory and never break a log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace writer::ingest::session {

// Longer names are cut (at a character boundary): the playlist names add ten bytes to a name
// that must stay within a file name's 255.
inline constexpr size_t kMaxCameraName = 200;

// The camera name of an address: its last non-empty path segment other than "." and "..",
// with the query and fragment when they follow that segment, else its host and port. Values
// of query parameters that carry secrets become "xxxxx". An address that does not parse is
// named from what follows its last "@", or "camera". The name is never empty, ".", "..", and
// holds no "/" and nothing but printable UTF-8.
std::string LastPartURI(std::string_view link);

// The host and its port in front of LastPartURI (10.0.0.5-main); LastPartURI alone when that
// is the host already or the address does not parse.
std::string HostLastPartName(std::string_view link);

// The host, its port when given, then every path segment, joined by "-" (10.0.0.5-ch1-main);
// for an address that does not parse, LastPartURI.
std::string FullPathName(std::string_view link);

// The text with the same rules applied as to a name (a label of the cameras file), or
// "camera" when nothing is left.
std::string SafeName(std::string_view text);

}  // namespace writer::ingest::session
