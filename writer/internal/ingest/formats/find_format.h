// The walk shared by the lookups: media in description order, formats in media order.
#pragma once

#include "writer/internal/ingest/formats/formats.h"

namespace writer::ingest::formats {

template <typename F>
support::Result<Found<F>> findFormat(const ::rtsp::Description& desc, const char* notFound) {
  for (const ::rtsp::Media& m : desc.Medias) {
    if (const F* f = m.FindFormat<F>()) return Found<F>{f, &m};
  }
  return support::Fail(notFound);
}

}  // namespace writer::ingest::formats
