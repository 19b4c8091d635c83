/*
 * Looks up G.711 with the shared walk; A-law and mu-law share this one format type.
 */
#include "writer/internal/ingest/formats/find_format.h"

namespace writer::ingest::formats {

support::Result<Found<::rtsp::FormatG711>> FindG711Format(const ::rtsp::Description& desc) {
  return findFormat<::rtsp::FormatG711>(desc, "media G711 not found");
}

}  // namespace writer::ingest::formats
