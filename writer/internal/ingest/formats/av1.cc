/*
 * Looks up AV1 by running the shared walk with its format type and error text.
 */
#include "writer/internal/ingest/formats/find_format.h"

namespace writer::ingest::formats {

support::Result<Found<::rtsp::FormatAV1>> FindAV1Format(const ::rtsp::Description& desc) {
  return findFormat<::rtsp::FormatAV1>(desc, "media AV1 not found");
}

}  // namespace writer::ingest::formats
