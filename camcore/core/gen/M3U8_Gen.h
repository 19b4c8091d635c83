// Playlist building blocks of the reader: the listing of a resolution directory by file number,
// a media playlist rebuilt from such a listing, and the master playlist's fixed values.
//
// File names have four parts joined by underscores: time of day, date, "videoFragment" and the
// number with its extension (14-05-00_01-04-2025_videoFragment_7.ts).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/hls/playlist.h"
#include "support/log/logger.h"

namespace camcore::gen {

// The names of the directory's files whose name ends in "." + format ("ts", "tavex"), ordered by
// file number ascending. Files that share a number (left by different runs of the writer) are
// all listed, the older first by the time in their names. Names are returned as they are on disk.
// A name not of the four-part shape, or whose number is not a decimal number, is passed over with
// a "Can't convert sequence number:" record; an unreadable directory gives
// "It is impossible to read the path or it does not exist:" and the names read before the fault.
std::vector<std::string> StringDirEntryList(const std::string& path, std::string_view format,
                                            const support::log::LoggerPtr& log);

// The file number of a four-part name; 0 with a "Can't convert sequence number:" record when the
// name has no such number.
int64_t getNumber(std::string_view item, const support::log::LoggerPtr& log);

// The media playlist of the listed names: version 6, media sequence of the first name, one
// entry of the given duration per name, and a discontinuity before every entry whose number does
// not follow the one before (a new writer session restarts its timestamps, RFC 8216 §6.2.1).
// durationOf, when given, tells how long a listed file really plays; duration stands for the
// files it knows nothing about. A cut recording (a writer stopped mid-minute) must not claim a
// whole minute: players place every later entry by these durations (RFC 8216 §4.3.2.1).
hls::MediaPlaylist BuildMediaPlaylist(
    const std::vector<std::string>& names, double duration, const support::log::LoggerPtr& log,
    const std::function<std::optional<double>(const std::string&)>& durationOf = {});

// The master playlist of a camera: one variant per resolution, in the given order.
hls::MasterPlaylist BuildMasterPlaylist(const std::string& cameraName,
                                        const std::vector<std::string>& Resolutions,
                                        const std::function<uint32_t()>& random);

// The variant of the resolution at position k of a camera's list, with the fixed values used
// until something of it is measured.
hls::Variant PartVariant(const std::string& cameraName, const std::string& resolution, size_t k,
                         const std::function<uint32_t()>& random);

}  // namespace camcore::gen
