/*
 * Looks up Motion JPEG with the shared walk, passing its format type and error text.
 */
#include "writer/internal/ingest/formats/find_format.h"

namespace writer::ingest::formats {

support::Result<Found<::rtsp::FormatMJPEG>> FindMJPEGFormat(const ::rtsp::Description& desc) {
  return findFormat<::rtsp::FormatMJPEG>(desc, "media MJPEG not found");
}

}  // namespace writer::ingest::formats
