#include "writer/internal/ingest/session/operator.h"

#include <map>
#include <memory>
#include <set>

#include "media/rtsp/url.h"
#include "support/log/line_logger.h"
#include "support/log/mask.h"
#include "writer/internal/ingest/session/names.h"
#include "writer/internal/ingest/session/rtsp.h"
#include "writer/internal/log/log.h"

namespace writer::ingest::session {

using support::log::Err;
using support::log::MaskPasswords;
using support::log::Text;

namespace {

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

void cameraTask(const CameraPtr& camera, const SessionStart& session, support::log::LoggerPtr log) {
  const std::string& link = camera->Camera.Address;
  std::string shown = MaskPasswords(link);
  log->Info("start process camera:", {Text("link", shown)});
  support::log::Println("start process camera: ", shown);
  session(camera, config::kPeriodSeconds, link, config::kStartNumber,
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

config::Camera MakeCamera(const std::string& label, const config::CameraConfig& entry) {
  config::Camera c;
  c.Label = label;
  c.Address = entry.URL;
  c.Alternative = AlternativeAddress(entry.URL);
  c.Name = LastPartURI(c.Address);
  c.AlternativeName = LastPartURI(c.Alternative);
  c.Transport = entry.Transport;
  c.Audio = entry.Audio;
  return c;
}

std::vector<config::Camera> MakeCameras(const config::CameraMap& cameras) {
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
  std::vector<config::Camera> out;
  size_t i = 0;
  for (const auto& [label, entry] : cameras) {
    config::Camera c = MakeCamera(label, entry);
    c.Name = nameOf(i, 0);
    c.AlternativeName = entries[i].Links.size() > 1 ? nameOf(i, 1) : c.Name;
    out.push_back(std::move(c));
    ++i;
  }
  return out;
}

}  // namespace writer::ingest::session
