// The storage tree's names and directory helpers:
//   <data>/<camera>/<resolution>/<timestamp text>_videoFragment_<n>.tavex
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "camcore/proto/common/types.h"
#include "support/clock.h"
#include "support/error.h"
#include "support/files.h"

namespace writer::storage {

// Extension of segment files, without the full stop.
inline constexpr std::string_view kSegmentExtension = "tavex";

// Naming state for a new recording session: Path = dirData/cutURI/resolutions[0], TimeNow = now,
// Number = number (the first SetNumNTime gives number + 1). Creates nothing on disk. Fails when
// resolutions is empty.
[[nodiscard]] support::Result<camcore::common::FileName> CreateFileName(
    std::string_view dirData, const std::vector<std::string>& resolutions, std::string_view cutURI,
    int64_t period, int64_t number, const support::Clock& clock = support::SystemClock());

// The directory helpers, for the storage tree as for any other (their home is support/files.h).
using support::DirEntry;
using support::Exists;
using support::MkdirAll;
using support::ReadDir;

// Makes the resolution directory path = <storage>/<data>/<camera>/<resolution> (and the data and
// camera directories) beneath <storage> without following a symbolic link: a planted one fails with
// support::ErrSymlink() in the chain, and the camera is tried again later.
[[nodiscard]] support::Status MakeResolutionDir(const std::string& path);

// The highest file number among the segment files and transport streams of dir (a segment is
// removed once its stream is in place, so numbering goes on from either), or -1. Numbers beyond
// kMaxFileNumber are passed over: the next number must stay representable.
inline constexpr int64_t kMaxFileNumber = int64_t{1} << 62;
int64_t HighestFileNumber(const std::string& dir);

}  // namespace writer::storage
