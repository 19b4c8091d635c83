/*
 * Finds a description's VP9 media and format, with its own not-found text.
 */
#include "writer/internal/ingest/formats/find_format.h"

namespace writer::ingest::formats {

support::Result<Found<::rtsp::FormatVP9>> FindVP9Format(const ::rtsp::Description& desc) {
  return findFormat<::rtsp::FormatVP9>(desc, "media VP9 not found");
}

}  // namespace writer::ingest::formats
