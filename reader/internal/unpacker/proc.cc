#include "reader/internal/unpacker/proc.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "camcore/core/gen/M3U8_Gen.h"
#include "camcore/core/log/log.h"
#include "camcore/proto/common/timestamp.h"
#include "reader/internal/frames/frames.h"
#include "reader/internal/log/log.h"
#include "reader/internal/metrics/camera_stats.h"
#include "reader/internal/processor/hevc_fmp4_muxer.h"
#include "reader/internal/unpacker/convert.h"
#include "reader/internal/unpacker/unpack.h"
#include "support/dir_watch.h"
#include "support/log/line_logger.h"
#include "support/unique_fd.h"
#include "writer/pkg/storage/file_manager.h"

namespace reader::unpacker {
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

// The frame index of what a conversion writes, built on the way out rather than read back.
struct IndexSink : mpegts::Sink {
  support::Status Write(std::span<const uint8_t> data) override {
    Indexer.Add(data);
    return {};
  }
  frames::StreamIndexer Indexer;
};

// What the playlists keep of a stream, from what its muxer measured while writing it.
camcore::gen::StreamFacts Facts(const processor::StreamSummary& s) {
  camcore::gen::StreamFacts f;
  f.Frames = s.Frames;
  f.Bytes = s.Bytes;
  f.PeakSecondBytes = (s.PeakBitRate + 7) / 8;
  if (s.Frames == 0) return f;
  // The shown span plus one frame (ISO/IEC 13818-1 2.4.3.7): the step between decoding times,
  // or 40 ms for a lone picture.
  int64_t frame = s.Frames > 1 ? (s.LastDts - s.FirstDts) / static_cast<int64_t>(s.Frames - 1) : 0;
  if (frame <= 0) frame = 3600;
  if (s.Frames > 1 && s.LastDts > s.FirstDts) {
    f.FrameRate =
        static_cast<double>(s.Frames - 1) * 90000.0 / static_cast<double>(s.LastDts - s.FirstDts);
  }
  f.Duration = static_cast<double>(s.MaxPts - s.MinPts + frame) / 90000.0;
  if (s.ProfileIdc != 0) {
    f.Codecs = fmt::format("avc1.{:02X}{:02X}{:02X}", s.ProfileIdc, s.ConstraintFlags, s.LevelIdc);
    if (s.HasAudio) f.Codecs += ",mp4a.40.2";
  }
  return f;
}

struct FileState {
  int64_t Size = -1;
  int64_t MtimeNs = -1;
};

FileState Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

enum class WriterLock { kHeld, kFree, kUnknown };

// The writer holds an exclusive lock on the segment it is filling from before its name appears
// until it closes it (or ends, however it ends).
WriterLock LockOf(const std::string& path) {
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return WriterLock::kUnknown;
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return WriterLock::kFree;
  return errno == EWOULDBLOCK ? WriterLock::kHeld : WriterLock::kUnknown;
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
  if (auto entries = writer::storage::ReadDir(camDir)) {
    for (const auto& e : *entries) {
      if (e.IsDir) out.push_back(e.Name);
    }
  }
  return out;
}

// The names of a directory, unsorted; empty when it can't be read.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  return out;
}

}  // namespace

namespace {

// Gathers a segment's H.265 pictures for the fMP4 muxer; its sound is noted, not carried.
class HevcCollector : public SegmentVisitor {
 public:
  HevcCollector(uint32_t sequence, const support::log::LoggerPtr& log, const std::string& name)
      : muxer(sequence), log_(log), name_(name) {}
  support::Status OnPacket(writer::storage::InterleavedPacket& p) override {
    return OnPacketView(ViewOf(p));
  }
  support::Status OnPacketView(const PacketView& p) override {
    if (p.Type == writer::storage::kAudioSamples) {
      HasSound = HasSound || !p.LPCMSamples.empty();
    } else if (p.Type == writer::storage::kH265AccessUnit) {
      if (auto st = muxer.Write(p.Pts, p.H264AUs); !st && !warned_) {
        warned_ = true;  // once per file: a stream cut before its IRAP picture refuses many
        log_->Warn("write H265 packet error:", {Text("filename", name_), Err(st.error())});
      }
    }
    return {};
  }

  processor::HevcFmp4Muxer muxer;
  bool HasSound = false;

 private:
  const support::log::LoggerPtr& log_;
  const std::string& name_;
  bool warned_ = false;
};

std::string_view View(const std::vector<uint8_t>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The facts of an fMP4 media segment, as for a transport stream.
camcore::gen::StreamFacts Facts(const processor::HevcSegmentSummary& s) {
  processor::StreamSummary ts;
  ts.Frames = s.Frames;
  ts.Bytes = s.Bytes;
  ts.PeakBitRate = s.PeakSecondBytes * 8;
  ts.FirstDts = s.FirstDts;
  ts.LastDts = s.LastDts;
  ts.MinPts = s.MinPts;
  ts.MaxPts = s.MaxPts;
  camcore::gen::StreamFacts f = Facts(ts);
  f.Codecs = s.Codecs;
  return f;
}

// An H.265 segment as an fMP4 media segment beside the directory's init section, each written
// under a temporary name, synced and renamed into place; the init section first, and only when
// it differs from the one there.
Converted writeHevc(const std::string& resDir, const std::string& name,
                    const support::log::LoggerPtr& log, support::FileOps& files) {
  Converted out;
  out.TsName = BaseName(name) + ".m4s";
  auto source = FileSource::Open(resDir + "/" + name);
  if (!source) {
    log->Error("opening file error for file:", {Text("filename", name), Err(source.error())});
    out.Result = Conversion::kNotOpened;
    return out;
  }
  const int64_t number = camcore::gen::getNumber(name, support::log::Discard());
  HevcCollector collect(static_cast<uint32_t>(std::clamp<int64_t>(number, 1, UINT32_MAX)), log,
                        name);
  if (auto read = ReadSegmentFile(*source, collect); !read) {
    log->Error(read.error().Message(), {Text("filename", name), Err(read.error().Error)});
  }
  auto finished = collect.muxer.Finish();
  if (!finished) {
    log->Error("close muxer error:", {Text("filename", name), Err(finished.error())});
    return out;
  }
  if (!*finished) {
    out.Result = Conversion::kNoPicture;
    return out;
  }
  const processor::HevcFmp4Muxer::Output& o = **finished;
  auto report = [&](const support::WriteResult& r) {
    const auto& e = r.Create ? r.Create : r.Write;
    if (e) log->Error("close muxer error:", {Text("filename", name), Err(*e)});
    return !e;
  };
  auto old = support::ReadWhole(files, resDir + "/" + std::string(kInitName));
  if ((!old || *old != View(o.Init)) &&
      !report(support::ReplaceFile(files, resDir, std::string(kInitName), View(o.Init)))) {
    return out;
  }
  if (!report(support::ReplaceFile(files, resDir, out.TsName,
                                   {View(o.MediaHead), View(o.MediaData)}))) {
    return out;
  }
  out.Facts = Facts(o.Summary);
  out.KeepSegment = collect.HasSound;
  out.Result = Conversion::kDone;
  return out;
}

// A stream written under its temporary name and measured; Ready when it waits to be synced and
// put in place (Out then holds all but the result).
struct Written {
  Converted Out;
  std::string TmpPath;
  std::string FinalPath;
  support::Result<frames::Index> Frames = support::Fail("no frame index");
  bool Ready = false;
};

Written writeStream(const std::string& resDir, const std::string& name,
                    const support::log::LoggerPtr& log, support::FileOps& files, AudioCarry* carry,
                    const std::string& next) {
  std::string path = resDir + "/" + name;
  Written w;
  w.FinalPath = OutputPath(resDir, name);
  w.TmpPath = resDir + "/." + BaseName(name) + std::string(kTempSuffix);
  Converted& out = w.Out;
  out.TsName = BaseName(name) + ".ts";

  // The temporary name is ours: a symbolic link planted there is removed, never written through.
  if (IsSymlink(w.TmpPath)) {
    log->Warn("refusing symbolic link, removed:",
              {Text("filename", "." + BaseName(name) + std::string(kTempSuffix))});
    files.Unlink(w.TmpPath);
  }
  auto source = FileSource::Open(path);
  if (!source) {
    log->Error("opening file error for file:", {Text("filename", name), Err(source.error())});
    out.Result = Conversion::kNotOpened;
    if (carry != nullptr) carry->Reset();
    return w;
  }
  ConvertOptions o;
  o.Name = name;
  o.OutputPath = w.TmpPath;
  o.Warn = [&](std::string_view message, const support::Error& e) {
    log->Warn(message, {Text("filename", name), Err(e)});
  };
  o.OnStreamID = [&](const std::string& streamId) {
    log->Info("cam with Stream ID started to convert:",
              {Text("filename", name), Text("stream_id", streamId)});
  };
  o.Carry = carry;
  std::optional<FileSource> nextSource;
  if (carry != nullptr && !next.empty()) {
    if (auto s = FileSource::Open(resDir + "/" + next)) nextSource.emplace(std::move(*s));
  }
  if (nextSource) {
    o.NextSource = &*nextSource;
    o.NextName = next;
  }
  IndexSink indexed;  // outlives the muxer, which writes to it until it goes
  o.Tee = &indexed;
  ConvertOutcome done = ConvertRecords(*source, o);
  if (done.Hevc) {
    files.Unlink(w.TmpPath);
    if (carry != nullptr) carry->Reset();
    out = writeHevc(resDir, name, log, files);
    return w;
  }
  if (done.Read && done.Read->Step != Step::kVisitor) {
    log->Error(done.Read->Message(), {Text("filename", name), Err(done.Read->Error)});
  }
  // What was read before a fault is kept: the file the writer was killed in is converted as far
  // as it goes instead of stopping the camera's conversion for good.
  if (done.InitError) {
    log->Error("init muxer error:", {Text("filename", name), Err(*done.InitError)});
    files.Unlink(w.TmpPath);
    return w;
  }
  if (done.CloseError) {
    // A full disk: leave the segment unconverted so that a later look tries again.
    log->Error("close muxer error:", {Text("filename", name), Err(*done.CloseError)});
    files.Unlink(w.TmpPath);
    if (carry != nullptr) carry->Reset();
    return w;
  }
  // Measured once, as it was written: the playlists keep what they need of it.
  out.Facts = Facts(*done.Summary);
  if (out.Facts.Frames == 0) {
    files.Unlink(w.TmpPath);
    out.Result = Conversion::kNoPicture;
    return w;
  }
  w.Frames = indexed.Indexer.Finish();
  w.Ready = true;
  return w;
}

// Puts a written stream in place once its data is synced (synced: how that went): a power loss
// must not leave an empty stream under the final name, so data first, then the name.
Converted placeStream(Written w, support::Status synced, const std::string& resDir,
                      const std::string& name, const support::log::LoggerPtr& log,
                      support::FileOps& files) {
  if (synced) synced = support::RenameAndSyncDir(files, w.TmpPath, w.FinalPath, resDir);
  if (!synced) {
    log->Error("close muxer error:", {Text("filename", name), Err(synced.error())});
    files.Unlink(w.TmpPath);
    return w.Out;
  }
  support::Status st =
      w.Frames ? frames::Write(w.FinalPath, *w.Frames) : support::Fail(w.Frames.error());
  if (!st) log->Warn("frame index error:", {Text("filename", name), Err(st.error())});
  w.Out.Result = Conversion::kDone;
  return w.Out;
}

}  // namespace

Converted convertSegment(const std::string& resDir, const std::string& name,
                         const support::log::LoggerPtr& log, support::FileOps& files,
                         AudioCarry* carry, const std::string& next) {
  Written w = writeStream(resDir, name, log, files, carry, next);
  if (!w.Ready) return w.Out;
  support::Status synced = support::SyncFile(files, w.TmpPath);
  return placeStream(std::move(w), std::move(synced), resDir, name, log, files);
}

void SegmentPicker::Reset(const std::vector<std::string>& names,
                          const std::function<bool(const std::string&)>& skip) {
  all_.clear();
  waiting_.clear();
  std::set<std::string> streams;
  for (const auto& n : names) {
    if (n.ends_with(".ts")) streams.insert(n);
    if (n.ends_with(".m4s")) streams.insert(n.substr(0, n.size() - 4) + ".ts");
  }
  for (const auto& n : names) {
    if (!n.ends_with(kSegmentSuffix)) continue;
    Key key{camcore::gen::getNumber(n, support::log::Discard()), n};
    all_.insert(key);
    if (!streams.contains(BaseName(n) + ".ts") && !(skip && skip(n))) waiting_.insert(key);
  }
}

void SegmentPicker::Added(const std::string& name) {
  if (!name.ends_with(kSegmentSuffix)) return;
  Key key{camcore::gen::getNumber(name, support::log::Discard()), name};
  if (all_.insert(key).second) waiting_.insert(key);
}

void SegmentPicker::Removed(const std::string& name) {
  Key key{camcore::gen::getNumber(name, support::log::Discard()), name};
  all_.erase(key);
  waiting_.erase(key);
}

std::string SegmentPicker::Next(const std::string& name) const {
  auto it = all_.upper_bound(Key{camcore::gen::getNumber(name, support::log::Discard()), name});
  return it == all_.end() ? std::string() : it->Name;
}

void SegmentPicker::Done(const std::string& name) {
  waiting_.erase(Key{camcore::gen::getNumber(name, support::log::Discard()), name});
}

std::vector<std::string> SegmentPicker::Pick(const std::string& resDir,
                                             support::Clock::TimePoint now,
                                             std::chrono::seconds period) {
  std::vector<std::string> picked;
  if (waiting_.empty()) return picked;
  std::set<std::string> held;
  if (!all_.empty()) {
    held.insert(all_.rbegin()->Name);
    const std::string* latest = &all_.begin()->Name;
    for (const auto& key : all_) {
      if (NameTime(key.Name) >= NameTime(*latest)) latest = &key.Name;  // ties: the higher number
    }
    held.insert(*latest);
  }
  std::map<std::string, Seen> tracked;
  std::set<std::string> stable;
  for (const auto& name : held) {
    std::string path = resDir + "/" + name;
    const WriterLock lock = LockOf(path);
    if (lock == WriterLock::kFree) {
      stable.insert(name);
      continue;
    }
    if (lock == WriterLock::kHeld) continue;
    FileState st = Stat(path);
    auto it = tracked_.find(path);
    if (it != tracked_.end() && it->second.Size == st.Size && it->second.MtimeNs == st.MtimeNs) {
      tracked[path] = it->second;
      if (now - it->second.Since >= kStablePeriods * period) stable.insert(name);
    } else {
      tracked[path] = Seen{st.Size, st.MtimeNs, now};
    }
  }
  tracked_ = std::move(tracked);
  for (const auto& key : waiting_) {
    if (held.contains(key.Name) && !stable.contains(key.Name)) continue;
    picked.push_back(key.Name);
  }
  return picked;
}

namespace {

// One resolution directory of the conversion task.
struct ResolutionState {
  std::string Name;
  std::string Dir;
  SegmentPicker Picker;
  AudioCarry Carry;
};

// A short line on standard error (which the service sends to the journal) as streams are
// published: at most one a second for the whole program, however many cameras there are.
void tellProgress(const support::Clock& clock, const std::string& camera,
                  const std::string& stream) {
  static std::atomic<int64_t> last{std::numeric_limits<int64_t>::min()};
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Monotonic().time_since_epoch())
          .count();
  int64_t told = last.load();
  if (told != std::numeric_limits<int64_t>::min() && now - told < 1000) return;
  if (!last.compare_exchange_strong(told, now)) return;
  support::log::Println("published:", camera, stream);
}

// The segment goes. Not synced: one a power loss brings back beside its stream is passed over,
// and converted again only when its stream is gone as well.
void removeSegment(const std::string& dir, const std::string& name,
                   const support::log::LoggerPtr& log, support::FileOps& files) {
  if (files.Unlink(dir + "/" + name) != 0 && errno != ENOENT) {
    log->Warn("removing converted segment error:",
              {Text("filename", name), Err(support::SysError("unlink", name, errno))});
  }
}

// The stream converted last, whose data syncs on another thread while the next segment
// converts. It is put in place and published before anything converted after it, so streams
// still appear in order, and each only once its data is on disk.
struct SyncAhead {
  ResolutionState* Res;
  std::string Name;
  Written Stream;
  std::future<support::Status> Synced;
};

}  // namespace

void conversionTask(std::stop_token stop, std::string dataDir, std::string cameraName,
                    support::log::LoggerPtr log, ProcOptions options,
                    std::shared_ptr<camcore::gen::CameraArchive> archive) {
  std::string camDir = dataDir + "/" + cameraName;
  support::DirWatcher watcher(options.Watch);
  watcher.Add(camDir);
  std::map<std::string, ResolutionState> dirs;
  auto skip = [&](const std::string& res) {
    return [&, res](const std::string& segment) {
      return archive && archive->HasNoPicture(res, segment);
    };
  };
  // What a conversion came to, once its stream is in place (or not to be).
  auto settle = [&](ResolutionState& st, const std::string& name, const Converted& c) {
    const std::string path = st.Dir + "/" + name;
    if (options.Claims != nullptr) options.Claims->Release(path);
    if (c.Result == Conversion::kNoOutput || c.Result == Conversion::kNotOpened) {
      reader::metrics::ConversionFailed(cameraName);
    }
    if (c.Result == Conversion::kNoOutput) return;  // tried again on a later look
    st.Picker.Done(name);
    if (c.Result == Conversion::kDone) {
      struct stat written {};
      const bool stated = ::stat(path.c_str(), &written) == 0;
      // The stream is synced in place; the playlists list it (a restart measures what its index
      // lacks): the segment is no longer needed.
      if (archive) archive->Publish(st.Name, c.TsName, c.Facts);
      if (!options.KeepSegments && !c.KeepSegment) removeSegment(st.Dir, name, log, *options.Files);
      tellProgress(*options.Clock, cameraName, st.Name + "/" + c.TsName);
      if (archive && stated) {
        reader::metrics::Published(
            cameraName, options.Clock->Now(),
            std::chrono::system_clock::time_point(std::chrono::seconds(written.st_mtime)));
      }
    }
    if (archive && c.Result == Conversion::kNoPicture) archive->RecordNoPicture(st.Name, name);
  };
  std::optional<SyncAhead> ahead;
  auto settleAhead = [&] {
    if (!ahead) return;
    SyncAhead a = std::move(*ahead);
    ahead.reset();
    settle(
        *a.Res, a.Name,
        placeStream(std::move(a.Stream), a.Synced.get(), a.Res->Dir, a.Name, log, *options.Files));
  };
  bool relist = true;  // the camera directory may have new resolution directories
  for (uint64_t pass = 0; !stop.stop_requested(); ++pass) {
    if (options.ConversionPasses != 0 && pass >= options.ConversionPasses) return;
    const bool listing = !watcher.ok();
    if (relist || listing) {
      for (const auto& res : ResolutionDirs(camDir)) {
        if (dirs.contains(res)) continue;
        ResolutionState& st = dirs[res];
        st.Name = res;
        st.Dir = camDir + "/" + res;
        watcher.Add(st.Dir);
        if (archive) archive->Load(res);  // may remove damaged streams: list after it
        st.Picker.Reset(Names(st.Dir), skip(res));
      }
      relist = false;
    }
    for (auto& [res, st] : dirs) {
      if (stop.stop_requested()) return settleAhead();
      if (listing) st.Picker.Reset(Names(st.Dir), skip(res));
      for (const auto& name : st.Picker.Pick(st.Dir, options.Clock->Now(), options.Period)) {
        if (stop.stop_requested()) return settleAhead();
        const std::string path = st.Dir + "/" + name;
        if (options.Claims != nullptr && !options.Claims->TryClaim(path)) continue;  // going
        Written w = writeStream(st.Dir, name, log, *options.Files, &st.Carry, st.Picker.Next(name));
        settleAhead();
        if (!w.Ready) {
          settle(st, name, w.Out);
          continue;
        }
        auto synced = std::async(std::launch::async, [&files = *options.Files, tmp = w.TmpPath] {
          return support::SyncFile(files, tmp);
        });
        ahead = SyncAhead{&st, name, std::move(w), std::move(synced)};
      }
    }
    settleAhead();
    if (archive) archive->Tick();
    if (!watcher.ok()) {
      options.Clock->SleepFor(options.IdlePause);
      continue;
    }
    bool lost = false;
    auto changes = watcher.Wait(options.IdlePause, lost);
    if (lost) {
      relist = true;
      for (auto& [res, st] : dirs) st.Picker.Reset(Names(st.Dir), skip(res));
    }
    // Streams deleted from under their playlists (the oldest minutes going) leave them, all of a
    // batch in one rewrite.
    std::map<std::string, std::vector<std::string>> deleted;
    for (const auto& change : changes) {
      if (change.Dir == camDir) {
        relist = true;
        continue;
      }
      auto it = std::find_if(dirs.begin(), dirs.end(),
                             [&](const auto& kv) { return kv.second.Dir == change.Dir; });
      if (it == dirs.end()) continue;
      if (change.Added) {
        it->second.Picker.Added(change.Name);
      } else {
        it->second.Picker.Removed(change.Name);
        if (change.Name.ends_with(".ts") || change.Name.ends_with(".m4s")) {
          deleted[it->first].push_back(change.Name);
        }
      }
    }
    if (archive) {
      for (const auto& [res, names] : deleted) archive->Remove(res, names);
    }
  }
}

Cameras::Cameras(std::string dir, support::log::LoggerPtr mainLog, ProcOptions options)
    : dir_(std::move(dir)), log_(std::move(mainLog)), options_(options) {}

Cameras::~Cameras() {
  for (auto& t : tasks_) t.request_stop();
  tasks_.clear();  // joins
}

std::vector<std::string> Cameras::Known() const { return {known_.begin(), known_.end()}; }

std::shared_ptr<camcore::gen::CameraArchive> Cameras::Archive(const std::string& camera) const {
  std::lock_guard lock(archivesMu_);
  auto it = archives_.find(camera);
  return it == archives_.end() ? nullptr : it->second;
}

support::Status Cameras::Discover() {
  auto home = camcore::log::HomeDir();
  if (!home) return support::Fail(home.error());
  std::string dataDir = fmt::format("{}/{}/data", *home, dir_);
  const bool planted = IsSymlink(dataDir);
  if (planted || !writer::storage::Exists(dataDir)) {
    // The writer makes it with its first session; until then there is nothing to do. A link
    // there was not made by the writer: it is passed over like a missing directory.
    if (!reportedMissing_) {
      log_->Error("Failed to create flow",
                  {Err(support::Error(planted ? "refusing symbolic link " + dataDir
                                              : std::string("directory does not exist")))});
      reportedMissing_ = true;
    }
    return {};
  }
  auto entries = writer::storage::ReadDir(dataDir);
  if (!entries) return support::Fail(entries.error());
  listed_ = true;
  for (const auto& entry : *entries) {
    if (!known_.insert(entry.Name).second) continue;
    std::string camDir = dataDir + "/" + entry.Name;
    if (IsSymlink(camDir)) {
      log_->Warn("symbolic link passed over:", {Text("cam_name", entry.Name)});
      continue;
    }
    auto camLog =
        camcore::log::CamLogging(fmt::format("{}/{}/reader-cam_{}.log", dataDir, entry.Name,
                                             camcore::common::TimestampText(options_.Clock->Now())),
                                 *options_.Clock, support::SplitPath(dataDir).Dir);
    auto listing = writer::storage::ReadDir(camDir);
    if (!listing) {
      camLog->Error("error reading directory", {Text("dir", dir_), Err(listing.error())});
      continue;
    }
    for (const auto& e : *listing) {
      if (!e.IsDir && IsSymlink(camDir + "/" + e.Name)) {
        camLog->Warn("symbolic link passed over:", {Text("dir", e.Name)});
      }
    }
    log_->Info("start process camera:", {Text("cam_name", entry.Name)});
    support::log::Println("start process camera: ", entry.Name);
    std::shared_ptr<camcore::gen::CameraArchive> archive;
    if (options_.Playlists) {
      camcore::gen::ArchiveOptions archiveOptions;
      archiveOptions.Clock = options_.Clock;
      archiveOptions.Files = options_.Files;
      archiveOptions.Duration = options_.Duration;
      archive = std::make_shared<camcore::gen::CameraArchive>(dataDir, entry.Name, camLog,
                                                              archiveOptions);
      std::lock_guard lock(archivesMu_);
      archives_[entry.Name] = archive;
    }
    tasks_.emplace_back(conversionTask, dataDir, entry.Name, camLog, options_, archive);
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
    if (options_.DiscoveryRounds != 0 && round >= options_.DiscoveryRounds) return {};
    if (stop.stop_requested()) return {};
    options_.Clock->SleepFor(options_.DiscoveryPeriod);
  }
}

support::Status CreateVideo(std::string_view dir) {
  Cameras cameras(std::string(dir), reader::log::Log, ProcOptions{});
  std::stop_source never;
  ORV_RETURN_IF_ERROR(cameras.Run(never.get_token()));
  for (;;) ::pause();
}

}  // namespace reader::unpacker
