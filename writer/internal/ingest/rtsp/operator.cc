#include "writer/internal/ingest/rtsp/operator.h"

#include <map>
#include <mutex>
#include <set>

#include "media/rtsp/url.h"
#include "support/log/line_logger.h"
#include "support/log/mask.h"
#include "writer/internal/ingest/rtsp/rtsp.h"
#include "writer/internal/log/log.h"

namespace writer::ingest {

using support::log::Err;
using support::log::MaskPasswords;
using support::log::Text;

namespace {

std::mutex namesMu;
std::map<std::string, std::string, std::less<>> names;  // guarded by namesMu

// Host, and port when given, in characters a directory name can hold.
std::string HostPart(const rtsp::URL& u) {
  std::string host = u.Host + (u.PortGiven ? "-" + std::to_string(u.Port) : "");
  for (char& c : host) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '-';
    if (!keep) c = '-';
  }
  return host;
}

std::string DefaultName(std::string_view link) {
  auto url = rtsp::ParseURL(link);
  std::string name = LastPartURI(link);
  if (url) {
    if (url->Path.empty() || url->Path == "/") {
      name = HostPart(*url);  // no path: never the user name and password before the host
    } else if (name.empty() || name == "." || name == "..") {
      std::string_view path = url->Path;
      name.clear();
      while (!path.empty() && name.empty()) {
        auto slash = path.rfind('/');
        std::string_view seg = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
        if (!seg.empty() && seg != "." && seg != "..") name = seg;
        path = path.substr(0, slash == std::string_view::npos ? 0 : slash);
      }
      if (name.empty()) name = HostPart(*url);
    }
  }
  return MaskPasswords(name);
}

}  // namespace

void reportSessionError(const std::string& link, const support::Error& error,
                        support::log::Logger& log) {
  std::string shown = MaskPasswords(link);
  // The error may quote the address too.
  log.Error("procRTSP function error for camera:",
            {Text("link", shown), Text("error", MaskPasswords(error.Text()))});
  support::log::Println("procRTSP function error for camera: ", shown);
}

void cameraTask(const std::string& link, const SessionFunc& session, support::log::Logger& log) {
  auto st = session(config::Local, config::kPeriodSeconds, link, config::kStartNumber);
  if (!st) reportSessionError(link, st.error(), log);
}

std::string AlternativeAddress(std::string_view link) {
  std::string out(link);
  auto swap = [&](std::string_view from, std::string_view to) {
    out.replace(out.find(from), from.size(), to);
  };
  if (out.find("video-1") == std::string::npos) {
    if (out.find("video-2") != std::string::npos) swap("video-2", "video-1");
  } else {
    swap("video-1", "video-2");
  }
  return out;
}

std::string CameraName(std::string_view link) {
  {
    std::lock_guard lock(namesMu);
    if (auto it = names.find(link); it != names.end()) return it->second;
  }
  return DefaultName(link);
}

void SetCameraNames(const std::vector<std::string>& links) {
  // Which entries each name would come from, counting each address's alternative.
  std::map<std::string, std::set<size_t>> users;
  for (size_t i = 0; i < links.size(); ++i) {
    users[DefaultName(links[i])].insert(i);
    users[DefaultName(AlternativeAddress(links[i]))].insert(i);
  }
  std::lock_guard lock(namesMu);
  names.clear();
  for (size_t i = 0; i < links.size(); ++i) {
    bool shared = false;
    for (const auto& l : {links[i], AlternativeAddress(links[i])}) {
      shared = shared || users[DefaultName(l)].size() > 1;
    }
    if (!shared) continue;
    for (const auto& l : {links[i], AlternativeAddress(links[i])}) {
      auto url = rtsp::ParseURL(l);
      names[l] = (url ? HostPart(*url) + "-" : std::string()) + DefaultName(l);
    }
  }
}

std::vector<std::thread> startCameraTasks(const support::Result<config::CameraMap>& cameras,
                                          SessionFunc session, support::log::LoggerPtr log) {
  if (!cameras) log->Fatal("func ParseCamerasYAML error:", {Err(cameras.error())});
  std::vector<std::thread> tasks;
  for (const auto& [label, camera] : *cameras) {
    const std::string& link = camera.URL;
    std::string shown = MaskPasswords(link);
    log->Info("start process camera:", {Text("link", shown)});
    support::log::Println("start process camera: ", shown);
    tasks.emplace_back([link, session, log] { cameraTask(link, session, *log); });
  }
  return tasks;
}

void StartWriter() {
  auto cameras = config::ParseCamerasYAML();
  if (cameras) {
    std::vector<std::string> links;
    for (const auto& [label, camera] : *cameras) links.push_back(camera.URL);
    SetCameraNames(links);
    SetCameraConfigs(*cameras);
  }
  for (auto& task : startCameraTasks(cameras, rtsp, log::Log)) task.detach();
}

}  // namespace writer::ingest
