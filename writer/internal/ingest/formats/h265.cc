/*
 * Looks up H.265 with the shared walk; an H.264 format listed beside it is passed over.
 */
#include "writer/internal/ingest/formats/find_format.h"

namespace writer::ingest::formats {

support::Result<Found<::rtsp::FormatH265>> FindH265Format(const ::rtsp::Description& desc) {
  return findFormat<::rtsp::FormatH265>(desc, "media H265 not found");
}

}  // namespace writer::ingest::formats
