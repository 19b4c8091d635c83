/*
 * Looks up Opus with the shared walk, passing its format type and its error text.
 */
#include "writer/internal/ingest/formats/find_format.h"

namespace writer::ingest::formats {

support::Result<Found<::rtsp::FormatOpus>> FindOPUSFormat(const ::rtsp::Description& desc) {
  return findFormat<::rtsp::FormatOpus>(desc, "media OPUS not found");
}

}  // namespace writer::ingest::formats
