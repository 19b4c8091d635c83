#include "reader/internal/unpacker/proc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "camcore/core/gen/M3U8_Gen.h"
#include "camcore/core/log/log.h"
#include "camcore/proto/common/timestamp.h"
#include "reader/internal/log/log.h"
#include "reader/internal/processor/g711_to_aac.h"
#include "reader/internal/processor/h264-aac_muxer.h"
#include "reader/internal/unpacker/unpack.h"
#include "support/log/line_logger.h"
#include "writer/pkg/storage/file_manager.h"

namespace unpacker {
namespace {

using support::log::Err;
using support::log::Text;

constexpr std::string_view kSegmentSuffix = ".tavex";
// Contains neither ".ts" nor ".tavex", so no listing ever takes a file in progress.
constexpr std::string_view kTempSuffix = ".converting";

std::string BaseName(const std::string& name) {
  if (name.ends_with(kSegmentSuffix)) return name.substr(0, name.size() - kSegmentSuffix.size());
  return name;
}

std::string OutputPath(const std::string& resDir, const std::string& name) {
  return resDir + "/" + BaseName(name) + ".ts";
}

// Feeds one segment file's packets to a muxer writing the temporary file.
class Converter : public SegmentVisitor {
 public:
  Converter(std::string name, std::string tmpPath, support::log::LoggerPtr log)
      : name_(std::move(name)), log_(std::move(log)) {
    muxer_.FileName = std::move(tmpPath);
    muxer_.H264Format = &h264_;
    muxer_.Mpeg4AudioFormat = &audio_;
  }

  support::Status OnStreamID(const std::string& streamId) override {
    log_->Info("cam with Stream ID started to convert:",
               {Text("filename", name_), Text("stream_id", streamId)});
    return {};
  }

  support::Status OnHeader(const storage::Segment&, int64_t) override { return Start(); }

  support::Status OnPacket(storage::InterleavedPacket& packet) override {
    if (packet.Type == storage::kH264AccessUnit) {
      if (auto st = muxer_.WriteH264(packet.Pts, packet.H264AUs); !st) {
        log_->Warn("write H264 packet error:", {Text("filename", name_), Err(st.error())});
      }
    } else if (packet.Type == storage::kAudioSamples) {
      std::vector<std::vector<uint8_t>> aus(1);
      if (auto aac = processor::ConvertLPCMToAAC(packet.LPCMSamples)) {
        aus[0] = std::move(*aac);
      } else {
        log_->Warn("converting to AAC frame error:", {Text("filename", name_), Err(aac.error())});
      }
      if (auto st = muxer_.WriteAAC(aus, packet.Pts); !st) {
        log_->Warn("write G711 packet error:", {Text("filename", name_), Err(st.error())});
      }
    }
    return {};
  }

  // Creates the output; a file cut before its header still gets one, holding nothing.
  support::Status Start() {
    if (started_) return {};
    started_ = true;
    if (auto st = muxer_.Initialize(); !st) {
      log_->Error("init muxer error:", {Text("filename", name_), Err(st.error())});
      initFailed_ = true;
      return st;
    }
    return {};
  }
  bool initFailed() const { return initFailed_; }
  support::Status Close() { return muxer_.Close(); }

 private:
  std::string name_;
  support::log::LoggerPtr log_;
  processor::H264ParameterSets h264_;
  processor::Mpeg4AudioDescription audio_;
  processor::MpegtsMuxer muxer_;
  bool started_ = false;
  bool initFailed_ = false;
};

struct FileState {
  int64_t size = -1;
  int64_t mtimeNs = -1;
};

FileState Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// "HH-MM-SS_DD-MM-YYYY_..." as a number that orders by time, or -1.
int64_t NameTime(const std::string& name) {
  int h, mi, s, d, mo, y;
  if (std::sscanf(name.c_str(), "%2d-%2d-%2d_%2d-%2d-%4d_", &h, &mi, &s, &d, &mo, &y) != 6) {
    return -1;
  }
  return ((((int64_t{y} * 100 + mo) * 100 + d) * 100 + h) * 100 + mi) * 100 + s;
}

// A directory entry that is a symbolic link would lead the conversion out of the data
// directory, or give one directory two names and two racing tasks; it is never followed.
bool IsSymlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::vector<std::string> ResolutionDirs(const std::string& camDir) {
  std::vector<std::string> out;
  if (auto entries = storage::ReadDir(camDir)) {
    for (const auto& e : *entries) {
      if (e.IsDir) out.push_back(e.Name);
    }
  }
  return out;
}

}  // namespace

Conversion convertSegment(const std::string& resDir, const std::string& name,
                          const support::log::LoggerPtr& log) {
  std::string path = resDir + "/" + name;
  std::string finalPath = OutputPath(resDir, name);
  std::string tmpPath = resDir + "/." + BaseName(name) + std::string(kTempSuffix);

  auto source = FileSource::Open(path);
  if (!source) {
    log->Error("opening file error for file:", {Text("filename", name), Err(source.error())});
    return Conversion::kNotOpened;
  }
  Converter converter(name, tmpPath, log);
  auto read = ReadSegmentFile(*source, converter);
  if (!read && read.error().step != Step::kVisitor) {
    log->Error(read.error().Message(), {Text("filename", name), Err(read.error().error)});
  }
  // What was read before a fault is kept: the file the writer was killed in is converted as far
  // as it goes instead of stopping the camera's conversion for good.
  if (!converter.Start() || converter.initFailed()) {
    ::unlink(tmpPath.c_str());
    return Conversion::kNoOutput;
  }
  if (auto st = converter.Close(); !st) {
    // A full disk: leave the segment unconverted so that a later pass tries again.
    log->Error("close muxer error:", {Text("filename", name), Err(st.error())});
    ::unlink(tmpPath.c_str());
    return Conversion::kNoOutput;
  }
  if (::rename(tmpPath.c_str(), finalPath.c_str()) != 0) {
    log->Error("close muxer error:",
               {Text("filename", name), Err(support::SysError("rename", tmpPath, errno))});
    ::unlink(tmpPath.c_str());
    return Conversion::kNoOutput;
  }
  return Conversion::kDone;
}

std::vector<std::string> SegmentPicker::Pick(const std::string& resDir,
                                             const support::log::LoggerPtr& log,
                                             support::Clock::TimePoint now,
                                             std::chrono::seconds period) {
  std::vector<std::string> names = gen::StringDirEntryList(resDir, "tavex", log);
  // The file being written is the highest-numbered one, or, after a writer restart (numbers
  // begin again at 0), the one named with the latest time. Both are held back until they have
  // not changed for kStablePeriods periods.
  std::set<std::string> held;
  if (!names.empty()) {
    held.insert(names.back());
    const std::string* latest = &names.front();
    for (const auto& name : names) {
      if (NameTime(name) >= NameTime(*latest)) latest = &name;  // ties: the higher number
    }
    held.insert(*latest);
  }
  std::map<std::string, Seen> tracked;
  std::set<std::string> stable;
  for (const auto& name : held) {
    std::string path = resDir + "/" + name;
    FileState st = Stat(path);
    auto it = tracked_.find(path);
    if (it != tracked_.end() && it->second.size == st.size && it->second.mtimeNs == st.mtimeNs) {
      tracked[path] = it->second;
      if (now - it->second.since >= kStablePeriods * period) stable.insert(name);
    } else {
      tracked[path] = Seen{st.size, st.mtimeNs, now};
    }
  }
  std::erase_if(tracked_, [&](const auto& kv) { return kv.first.starts_with(resDir + "/"); });
  tracked_.merge(tracked);

  std::vector<std::string> picked;
  for (const auto& name : names) {
    if (held.contains(name) && !stable.contains(name)) continue;
    if (storage::Exists(OutputPath(resDir, name))) continue;
    picked.push_back(name);
  }
  return picked;
}

void conversionTask(std::stop_token stop, std::string dataDir, std::string cameraName,
                    support::log::LoggerPtr log, ProcOptions options) {
  SegmentPicker picker;
  std::string camDir = dataDir + "/" + cameraName;
  for (uint64_t pass = 0; !stop.stop_requested(); ++pass) {
    if (options.conversionPasses != 0 && pass >= options.conversionPasses) return;
    bool converted = false;
    for (const auto& res : ResolutionDirs(camDir)) {
      if (stop.stop_requested()) return;
      std::string resDir = camDir + "/" + res;
      bool done = false;
      for (const auto& name : picker.Pick(resDir, reader::log::Log, options.clock->Now(),
                                          options.period)) {
        if (stop.stop_requested()) return;
        if (convertSegment(resDir, name, log) == Conversion::kDone &&
            storage::Exists(OutputPath(resDir, name))) {
          done = true;
        }
      }
      if (done) {
        converted = true;
        options.clock->SleepFor(options.period);
      }
    }
    if (!converted) options.clock->SleepFor(options.idlePause);
  }
}

Cameras::Cameras(std::string dir, support::log::LoggerPtr mainLog, ProcOptions options)
    : dir_(std::move(dir)), log_(std::move(mainLog)), options_(options) {}

Cameras::~Cameras() {
  for (auto& t : tasks_) t.request_stop();
  tasks_.clear();  // joins
}

std::vector<std::string> Cameras::Known() const { return {known_.begin(), known_.end()}; }

support::Status Cameras::Discover() {
  auto home = camlog::HomeDir();
  if (!home) return support::Fail(home.error());
  std::string dataDir = fmt::format("{}/{}/data", *home, dir_);
  if (!storage::Exists(dataDir)) {
    // The writer makes it with its first session; until then there is nothing to do.
    if (!reportedMissing_) {
      log_->Error("Failed to create flow", {Err(support::Error("directory does not exist"))});
      reportedMissing_ = true;
    }
    return {};
  }
  auto entries = storage::ReadDir(dataDir);
  if (!entries) return support::Fail(entries.error());
  listed_ = true;
  for (const auto& entry : *entries) {
    if (!known_.insert(entry.Name).second) continue;
    std::string camDir = dataDir + "/" + entry.Name;
    if (IsSymlink(camDir)) {
      log_->Warn("symbolic link passed over:", {Text("cam_name", entry.Name)});
      continue;
    }
    auto camLog = camlog::CamLogging(
        fmt::format("{}/{}/reader-cam_{}.log", dataDir, entry.Name,
                    common::TimestampText(options_.clock->Now())),
        *options_.clock);
    auto listing = storage::ReadDir(camDir);
    if (!listing) {
      camLog->Error("error reading directory", {Text("dir", dir_), Err(listing.error())});
      continue;
    }
    std::vector<std::string> resolutions;
    for (const auto& e : *listing) {
      if (e.IsDir) {
        resolutions.push_back(e.Name);
      } else if (IsSymlink(camDir + "/" + e.Name)) {
        camLog->Warn("symbolic link passed over:", {Text("dir", e.Name)});
      }
    }
    log_->Info("start process camera:", {Text("cam_name", entry.Name)});
    support::log::Println("start process camera: ", entry.Name);
    if (options_.playlists) {
      gen::Options genOptions;
      genOptions.clock = options_.clock;
      tasks_.emplace_back(gen::MediaPlaylistGenerator, dataDir, entry.Name, options_.duration,
                          resolutions, camLog, genOptions);
    }
    tasks_.emplace_back(conversionTask, dataDir, entry.Name, camLog, options_);
  }
  return {};
}

support::Status Cameras::Run(std::stop_token stop) {
  for (uint64_t round = 1;; ++round) {
    if (auto st = Discover(); !st) {
      // Only the first listing of the data directory decides start-up; later faults are passing.
      if (!listed_) return st;
      log_->Error("error reading directory", {Text("dir", dir_), Err(st.error())});
    }
    if (options_.discoveryRounds != 0 && round >= options_.discoveryRounds) return {};
    if (stop.stop_requested()) return {};
    options_.clock->SleepFor(options_.discoveryPeriod);
  }
}

support::Status CreateVideo(std::string_view dir) {
  Cameras cameras(std::string(dir), reader::log::Log, ProcOptions{});
  std::stop_source never;
  ORV_RETURN_IF_ERROR(cameras.Run(never.get_token()));
  for (;;) ::pause();
}

}  // namespace unpacker
