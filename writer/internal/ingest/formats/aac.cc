/*
 * Looks up the MPEG-4 audio format in a stream description, with its own not-found text.
 */
#include "writer/internal/ingest/formats/find_format.h"

namespace writer::ingest::formats {

support::Result<Found<::rtsp::FormatMPEG4Audio>> FindAACFormat(const ::rtsp::Description& desc) {
  return findFormat<::rtsp::FormatMPEG4Audio>(desc, "media AAC not found");
}

}  // namespace writer::ingest::formats
