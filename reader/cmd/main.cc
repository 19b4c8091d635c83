// reader: converts the finished segments of every camera and keeps their playlists. Runs until
// killed, or ends with status 0 when start-up fails.
#include <unistd.h>

#include <thread>

#include "reader/internal/config/config.h"
#include "reader/internal/log/log.h"
#include "reader/internal/metrics/metrics.h"
#include "reader/internal/unpacker/proc.h"
#include "support/flags.h"
#include "support/version.h"

int main(int argc, char** argv) {
  int64_t metricsPort = reader::config::kMetricsPort;
  support::flags::Parser flags("reader",
                               "Converts the recorded segments under $HOME/storage to MPEG-TS "
                               "and keeps their HLS playlists.");
  flags.Int("metrics-port", "N", "TCP port of /metrics on every address", &metricsPort, 0, 65535);
  if (auto exit = support::flags::HandleCommandLine(flags, argc, argv, support::Version()))
    return *exit;

  std::thread(reader::metrics::serveMetrics, static_cast<int>(metricsPort)).detach();
  reader::log::StartMainLogger(reader::config::Local, reader::config::kProgram);
  auto st = unpacker::CreateVideo(reader::config::Local);
  if (!st) reader::log::Log->Error("Failed to create flow", {support::log::Err(st.error())});
  // Tasks that started keep no state worth a shutdown: end them with the process.
  ::_exit(0);
}
