// writer: records every camera of the cameras file. No arguments; runs until killed.
#include <unistd.h>

#include <thread>

#include "writer/internal/config/config.h"
#include "writer/internal/ingest/rtsp/operator.h"
#include "writer/internal/log/log.h"
#include "writer/internal/metrics/metrics.h"

int main() {
  std::thread(writer::metrics::Metrics).detach();
  writer::log::StartMainLogger(writer::config::Local, writer::config::kProgram);
  writer::ingest::StartWriter();
  for (;;) pause();
}
