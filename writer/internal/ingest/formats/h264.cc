/*
 * Looks up H.264 with the shared walk, passing its format type and its error text.
 */
#include "writer/internal/ingest/formats/find_format.h"

namespace writer::ingest::formats {

support::Result<Found<::rtsp::FormatH264>> FindH264Format(const ::rtsp::Description& desc) {
  return findFormat<::rtsp::FormatH264>(desc, "media H264 not found");
}

}  // namespace writer::ingest::formats
