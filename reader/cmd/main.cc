// reader: converts the finished segments of every camera and keeps their playlists. No
// arguments; runs until killed, or ends with status 0 when start-up fails.
#include <unistd.h>

#include <thread>

#include "reader/internal/config/config.h"
#include "reader/internal/log/log.h"
#include "reader/internal/metrics/metrics.h"
#include "reader/internal/unpacker/proc.h"

int main() {
  std::thread(reader::metrics::Metrics).detach();
  reader::log::StartMainLogger(reader::config::Local, reader::config::kProgram);
  auto st = unpacker::CreateVideo(reader::config::Local);
  if (!st) reader::log::Log->Error("Failed to create flow", {support::log::Err(st.error())});
  // Tasks that started keep no state worth a shutdown: end them with the process.
  ::_exit(0);
}
