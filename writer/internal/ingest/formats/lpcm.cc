/*
 * Looks up uncompressed PCM with the shared walk, passing its format type and error text.
 */
#include "writer/internal/ingest/formats/find_format.h"

namespace writer::ingest::formats {

support::Result<Found<::rtsp::FormatLPCM>> FindLPCMFormat(const ::rtsp::Description& desc) {
  return findFormat<::rtsp::FormatLPCM>(desc, "media LPCM not found");
}

}  // namespace writer::ingest::formats
