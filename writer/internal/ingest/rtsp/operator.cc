#include "writer/internal/ingest/rtsp/operator.h"

#include "support/log/line_logger.h"
#include "support/log/mask.h"
#include "writer/internal/ingest/rtsp/rtsp.h"
#include "writer/internal/log/log.h"

namespace writer::ingest {

using support::log::Err;
using support::log::MaskPasswords;
using support::log::Text;

void cameraTask(const std::string& link, const SessionFunc& session, support::log::Logger& log) {
  auto st = session(config::Local, config::kPeriodSeconds, link, config::kStartNumber);
  if (!st) {
    std::string shown = MaskPasswords(link);
    // The error may quote the address too.
    log.Error("procRTSP function error for camera:",
              {Text("link", shown), Text("error", MaskPasswords(st.error().Text()))});
    support::log::Println("procRTSP function error for camera: ", shown);
  }
}

std::vector<std::thread> startCameraTasks(const support::Result<config::CameraMap>& cameras,
                                          SessionFunc session, support::log::LoggerPtr log) {
  if (!cameras) log->Fatal("func ParseCamerasYAML error:", {Err(cameras.error())});
  std::vector<std::thread> tasks;
  for (const auto& [label, link] : *cameras) {
    std::string shown = MaskPasswords(link);
    log->Info("start process camera:", {Text("link", shown)});
    support::log::Println("start process camera: ", shown);
    tasks.emplace_back([link, session, log] { cameraTask(link, session, *log); });
  }
  return tasks;
}

void StartWriter() {
  for (auto& task : startCameraTasks(config::ParseCamerasYAML(), rtsp, log::Log)) task.detach();
}

}  // namespace writer::ingest
