#include "writer/internal/ingest/rtsp/rtsp.h"

namespace writer::ingest {

support::Status rtsp(std::string_view, int, const std::string&, int64_t) {
  // Sessions arrive with the RTSP client; until then a camera task ends with this error.
  return support::Fail("recording sessions are not built yet");
}

}  // namespace writer::ingest
