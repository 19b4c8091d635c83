// The boxes of `moov` that fragmented and progressive files share (ISO/IEC 14496-12 8.2-8.5,
// 8.7.1-8.7.3): `ftyp`, `mvhd`, and each `trak` down to its sample description.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "media/mp4/box_writer.h"
#include "media/mp4/track.h"

namespace mp4::internal {

void AppendFtyp(std::vector<uint8_t>& out, std::string_view major, uint32_t minor,
                std::initializer_list<std::string_view> compatible);

// Opens `moov` and writes its `mvhd`; durations in the movie's timescale.
void OpenMoov(BoxWriter& w, uint32_t timescale, uint64_t duration, uint32_t nextTrackId);

// Opens `trak` and writes `tkhd`; the caller may add `edts` before OpenMedia.
void OpenTrak(BoxWriter& w, const Track& t, uint64_t movieDuration);

// Opens `mdia`, `minf` and `stbl` and writes everything up to and including `stsd`; the caller
// writes the sample tables and then CloseTrak.
void OpenMedia(BoxWriter& w, const Track& t, uint64_t mediaDuration);

void CloseTrak(BoxWriter& w);

}  // namespace mp4::internal
