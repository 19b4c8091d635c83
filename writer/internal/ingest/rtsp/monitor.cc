#include "writer/internal/ingest/rtsp/monitor.h"

#include <fmt/format.h>

namespace writer::ingest {

std::expected<std::unique_ptr<Monitor>, MonitorFailure> StartMonitor(const MonitorContext& ctx) {
  // Monitoring arrives with the frame decoders; until then such a camera ends here.
  support::Error e(fmt::format("monitoring of the streams of format pair {} is not built yet", ctx.row));
  ctx.camLog->Error("create decoder error:", {support::log::Err(e)});
  return std::unexpected(MonitorFailure{e, false});
}

}  // namespace writer::ingest
