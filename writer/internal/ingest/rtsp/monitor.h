// Sessions that only receive, unpack and decode: every format pair the writer does not record.
// Each packet's result is logged and dropped.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "media/rtsp/client.h"
#include "support/error.h"
#include "support/log/logger.h"
#include "writer/internal/ingest/rtsp/format_pair.h"

namespace writer::ingest {

// What a monitored stream keeps while it plays: its depacketiser and decoder. Released after
// the client is closed, so no packet handler can still be using them.
class Monitor {
 public:
  virtual ~Monitor() = default;
};

struct MonitorContext {
  FormatPair Pair;  // one of the monitored pairs
  rtsp::Client& Client;
  const rtsp::Description& Desc;
  support::log::LoggerPtr CamLog;
};

struct MonitorFailure {
  support::Error Error;
  bool Setup = false;  // the SETUP failed: the camera may come back, so it is tried again
};

// Creates the pair's depacketiser and decoder, sets up the media of the chosen format and
// attaches the packet handler. A failure has been logged with its record when it returns.
std::expected<std::unique_ptr<Monitor>, MonitorFailure> StartMonitor(const MonitorContext& ctx);

}  // namespace writer::ingest
