#include "writer/internal/ingest/rtsp/operator.h"

#include <map>
#include <mutex>
#include <set>

#include "media/rtsp/url.h"
#include "support/log/line_logger.h"
#include "support/log/mask.h"
#include "writer/internal/ingest/rtsp/names.h"
#include "writer/internal/ingest/rtsp/rtsp.h"
#include "writer/internal/log/log.h"

namespace writer::ingest::rtsp {

using support::log::Err;
using support::log::MaskPasswords;
using support::log::Text;

namespace {

std::mutex namesMu;
// address -> entry label -> name, for the addresses of the cameras file and their alternatives
std::map<std::string, std::map<std::string, std::string>, std::less<>> names;  // namesMu

// The names an entry may take, from the plainest to the most distinct.
enum NameLevel { kLastPart, kHostLastPart, kHostPath, kLabel, kNumbered, kLevels };

std::string NameAt(NameLevel level, size_t index, const std::string& label, const std::string& link,
                   bool alternative) {
  switch (level) {
    case kLastPart:
      return LastPartURI(link);
    case kHostLastPart:
      return HostLastPartName(link);
    case kHostPath:
      return FullPathName(link);
    case kLabel:
      return SafeName(alternative ? label + "-" + LastPartURI(link) : label);
    case kNumbered:
      // Two labels may be made safe into the same text; the entry's position tells them apart.
      return SafeName(
          NameAt(kLabel, index, label, link, alternative).substr(0, kMaxCameraName - 12) + "-" +
          std::to_string(index + 1));
    case kLevels:
      break;
  }
  return LastPartURI(link);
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

void cameraTask(const std::string& label, const std::string& link, const SessionStart& session,
                support::log::LoggerPtr log) {
  session(config::Local, config::kPeriodSeconds, link, config::kStartNumber, label,
          [link, log = std::move(log)](support::Status st) {
            if (!st) reportSessionError(link, st.error(), *log);
          });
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

std::string CameraName(std::string_view link, std::string_view label) {
  {
    std::lock_guard lock(namesMu);
    if (auto it = names.find(link); it != names.end()) {
      const auto& byLabel = it->second;
      if (auto n = byLabel.find(std::string(label)); n != byLabel.end()) return n->second;
      if (byLabel.size() == 1) return byLabel.begin()->second;
    }
  }
  return LastPartURI(link);
}

void SetCameraNames(const config::CameraMap& cameras) {
  struct Entry {
    std::string Label;
    std::vector<std::string> Links;  // the address, then its alternative if it differs
    NameLevel Level = kLastPart;
  };
  std::vector<Entry> entries;
  for (const auto& [label, camera] : cameras) {
    const std::string& link = camera.URL;
    Entry e{label, {link}};
    if (auto alt = AlternativeAddress(link); alt != link) e.Links.push_back(alt);
    entries.push_back(std::move(e));
  }
  auto nameOf = [&](size_t i, size_t k) {
    return NameAt(entries[i].Level, i, entries[i].Label, entries[i].Links[k], k > 0);
  };
  // Entries whose names meet move on to a more distinct kind of name, all of them, until no two
  // entries share one; each round moves at least one entry up, so it ends.
  for (int round = 0; round < kLevels; ++round) {
    std::map<std::string, std::set<size_t>> users;
    for (size_t i = 0; i < entries.size(); ++i) {
      for (size_t k = 0; k < entries[i].Links.size(); ++k) users[nameOf(i, k)].insert(i);
    }
    std::set<size_t> meeting;
    for (const auto& [name, who] : users) {
      if (who.size() > 1) meeting.insert(who.begin(), who.end());
    }
    bool moved = false;
    for (size_t i : meeting) {
      if (entries[i].Level + 1 < kLevels) {
        entries[i].Level = static_cast<NameLevel>(entries[i].Level + 1);
        moved = true;
      }
    }
    if (!moved) break;
  }
  std::lock_guard lock(namesMu);
  names.clear();
  for (size_t i = 0; i < entries.size(); ++i) {
    for (size_t k = 0; k < entries[i].Links.size(); ++k) {
      names[entries[i].Links[k]][entries[i].Label] = nameOf(i, k);
    }
  }
}

size_t startCameraTasks(const support::Result<config::CameraMap>& cameras, SessionStart session,
                        support::log::LoggerPtr log) {
  if (!cameras) log->Fatal("func ParseCamerasYAML error:", {Err(cameras.error())});
  SetCameraNames(*cameras);  // over all entries, before any session names its camera
  size_t started = 0;
  for (const auto& [label, camera] : *cameras) {
    const std::string& link = camera.URL;
    std::string shown = MaskPasswords(link);
    log->Info("start process camera:", {Text("link", shown)});
    support::log::Println("start process camera: ", shown);
    cameraTask(label, link, session, log);
    ++started;
  }
  return started;
}

void StartWriter() {
  auto cameras = config::ParseCamerasYAML();
  if (cameras) SetCameraConfigs(*cameras);
  startCameraTasks(cameras, startRTSP, log::Log);
}

}  // namespace writer::ingest::rtsp
