/*
 * Finds a description's VP8 media and format through the shared findFormat template.
 */
#include "writer/internal/ingest/formats/find_format.h"

namespace writer::ingest::formats {

support::Result<Found<::rtsp::FormatVP8>> FindVP8Format(const ::rtsp::Description& desc) {
  return findFormat<::rtsp::FormatVP8>(desc, "media VP8 not found");
}

}  // namespace writer::ingest::formats
