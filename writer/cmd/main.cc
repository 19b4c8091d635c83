// writer: records every camera of the cameras file. Runs until killed.
#include <unistd.h>

#include <thread>

#include "camcore/core/log/log.h"
#include "support/clock.h"
#include "support/flags.h"
#include "support/log/line_logger.h"
#include "support/version.h"
#include "writer/internal/config/config.h"
#include "writer/internal/ingest/session/operator.h"
#include "writer/internal/ingest/session/runtime.h"
#include "writer/internal/live/directory.h"
#include "writer/internal/log/log.h"
#include "writer/internal/metrics/metrics.h"

int main(int argc, char** argv) {
  int64_t metricsPort = writer::config::kMetricsPort;
  support::flags::Parser flags("writer",
                               "Records the RTSP cameras of the cameras file into the storage "
                               "tree under $HOME/storage.");
  flags.Text("cameras", "PATH", "cameras file", &writer::config::Cameras);
  flags.Int("metrics-port", "N", "TCP port of /metrics on every address", &metricsPort, 0, 65535);
  std::string httpListen = writer::config::kHttpListen;
  flags.Text("http-listen", "ADDR:PORT", "address of the live view (/live/...)", &httpListen);
  if (auto exit = support::flags::HandleCommandLine(flags, argc, argv, support::Version()))
    return *exit;

  std::thread(writer::metrics::serveMetrics, static_cast<int>(metricsPort)).detach();
  writer::log::StartMainLogger(writer::config::Local, writer::config::kProgram);
  // What every camera shares, for the life of the process.
  auto home = camcore::log::HomeDir();
  writer::ingest::session::Runtime runtime(
      support::SystemClock(), (home ? *home : std::string()) + "/" + writer::config::Local);
  auto live = writer::live::Listen(runtime.Live(), httpListen);  // recording goes on without
  if (!live) support::log::Println(live.error().Text());
  writer::ingest::session::StartWriter(runtime);
  for (;;) pause();
}
