/*
 * Answers the camera list, the recorded ranges and MP4 exports over HTTP, and writes the same
 * export to a file from the command line. The camera list is read from the directory tree and the
 * frame indexes, the ranges from the archive of kept minutes. Both ways to an export pass through
 * CheckExport and then OpenExport, so they refuse the same requests. Over HTTP the check runs at
 * once, while the layout is queued on a LayoutPool and completes a deferred response; the bytes
 * are then read from the export as the server asks for them.
 */
#include "reader/internal/export/api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "media/h264/sps.h"
#include "reader/internal/export/times.h"
#include "reader/internal/frames/frames.h"
#include "support/flags.h"
#include "support/io.h"

namespace reader::exporter {
namespace {

using support::http::Request;
using support::http::Response;

// The largest hole between two minutes that still counts as continuous: 1500 ms joins them, 1501
// ms splits them.
constexpr int64_t kGapMs = 1500;
constexpr size_t kCopyBuffer = 1 << 20;
// Laying out an export reads its minutes' frame indexes (about 100 ms for a day): done by a few
// threads of its own, off the listener's, with a bounded line of exports waiting.
constexpr int kLayoutThreads = 2;
// Counts queued tasks only; running ones have left the queue, so 2 can run while 16 wait.
constexpr size_t kLayoutWaiting = 16;

// A few threads running tasks in the order given; a task beyond the bound is refused.
class LayoutPool {
 public:
  LayoutPool() {
    for (int i = 0; i < kLayoutThreads; ++i) {
      threads_.emplace_back([this](std::stop_token stop) { run(stop); });
    }
  }
  // Drops the tasks not started and waits for the running ones.
  ~LayoutPool() {
    {
      std::lock_guard lock(mu_);
      // A stopped wait still returns true while tasks are queued, so without this the threads
      // would work through the whole queue before ending.
      tasks_.clear();
    }
    // All threads are asked to stop before the first join, so they finish side by side; clear()
    // then joins them.
    for (auto& t : threads_) t.request_stop();
    threads_.clear();
  }
  // False means the task was not taken and will never run, so the caller has to answer the request
  // itself.
  bool Post(std::function<void()> task) {
    std::lock_guard lock(mu_);
    if (tasks_.size() >= kLayoutWaiting) return false;
    tasks_.push_back(std::move(task));
    work_.notify_one();
    return true;
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    // Returns the predicate's value: false only when a stop was requested and the queue is empty.
    while (work_.wait(lock, stop, [&] { return !tasks_.empty(); })) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // Released while the task runs, so that Post does not block and the other thread can take
      // work.
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any work_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  // Declared last: the threads start using the members above as soon as they are created.
  std::vector<std::jthread> threads_;
};

Response json(int status, const nlohmann::json& body) {
  return Response::Text(status, body.dump() + "\n", "application/json");
}

Response refuse(const Refusal& r) { return json(r.Status, {{"error", r.Message}}); }

// Directory names of dir that a request may name: no dot files, no symbolic links.
std::vector<std::string> subdirs(const std::string& dir) {
  std::vector<std::string> out;
  // The error code keeps the iteration from throwing: a directory that is missing or cannot be
  // read gives an empty list.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // is_directory follows links, so a link has to be ruled out on its own, or it could lead out
    // of the data tree.
    if (name.starts_with(".") || it->is_symlink(ec) || !it->is_directory(ec)) continue;
    out.push_back(name);
  }
  // Directory order is unspecified; sorting keeps the answers stable.
  std::sort(out.begin(), out.end());
  return out;
}

// A name counts only if it is in the listing, never because a path built from it exists. Hidden
// directories and symbolic links are therefore unknown here too.
bool isSubdir(const std::string& dir, std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return false;
  }
  const auto names = subdirs(dir);
  return std::find(names.begin(), names.end(), name) != names.end();
}

// camera, resolution: directory names that exist; else the refusal.
std::optional<Refusal> checkNames(const std::string& dataDir,
                                  std::optional<std::string_view> camera,
                                  std::optional<std::string_view> resolution) {
  if (!camera || camera->empty()) return Refusal{400, "camera is missing"};
  if (!resolution || resolution->empty()) return Refusal{400, "resolution is missing"};
  if (!isSubdir(dataDir, *camera)) return Refusal{404, "unknown camera"};
  // The camera has matched a listed directory by now, so it may become part of a path.
  if (!isSubdir(dataDir + "/" + std::string(*camera), *resolution)) {
    return Refusal{404, "unknown resolution"};
  }
  return std::nullopt;
}

// Gives the range in milliseconds, from included and to not. The checks go from missing to
// unreadable to out of order, so the message names the first thing wrong. A range of exactly 24
// hours is accepted.
std::variant<std::pair<int64_t, int64_t>, Refusal> checkRange(std::optional<std::string_view> from,
                                                              std::optional<std::string_view> to) {
  if (!from || from->empty()) return Refusal{400, "from is missing"};
  if (!to || to->empty()) return Refusal{400, "to is missing"};
  auto f = ParseTime(*from);
  if (!f) return Refusal{400, "from is not a time"};
  auto t = ParseTime(*to);
  if (!t) return Refusal{400, "to is not a time"};
  if (*f >= *t) return Refusal{400, "from is not before to"};
  if (*t - *f > kMaxRangeMs) return Refusal{400, "range is longer than 24 hours"};
  return std::pair{*f, *t};
}

// The newest minute's index: what the resolution's stream is now.
nlohmann::json resolutionEntry(const std::string& resDir, const std::string& label) {
  // These values stay when no minute has a usable index, as for a resolution with nothing recorded
  // yet.
  nlohmann::json r = {{"label", label}, {"codec", ""}, {"width", 0}, {"height", 0}};
  auto minutes = ListMinutes(resDir);
  // Newest first; a minute whose index does not load or whose SPS is too short is passed over for
  // the one before it.
  for (auto it = minutes.rbegin(); it != minutes.rend(); ++it) {
    auto index = frames::Load(it->Path);
    if (!index || index->Sps.size() < 4) continue;
    // The three bytes after the NAL header are profile, constraint flags and level: 4D 40 0B gives
    // avc1.4D400B.
    std::string codec =
        fmt::format("avc1.{:02X}{:02X}{:02X}", index->Sps[1], index->Sps[2], index->Sps[3]);
    if (!index->AudioSpecificConfig.empty()) codec += ",mp4a.40.2";
    r["codec"] = codec;
    // If the SPS does not parse, the codec is kept and the size stays 0 by 0.
    if (auto sps = h264::ParseSps(index->Sps)) {
      r["width"] = sps->Width();
      r["height"] = sps->Height();
    }
    break;
  }
  return r;
}

Response cameras(const ApiOptions& o) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& camera : subdirs(o.DataDir)) {
    nlohmann::json resolutions = nlohmann::json::array();
    for (const auto& res : subdirs(o.DataDir + "/" + camera)) {
      resolutions.push_back(resolutionEntry(o.DataDir + "/" + camera + "/" + res, res));
    }
    list.push_back({{"name", camera}, {"resolutions", resolutions}});
  }
  return json(200, list);
}

Response recordings(const ApiOptions& o, const Request& req) {
  if (auto bad = checkNames(o.DataDir, req.Query("camera"), req.Query("resolution"))) {
    return refuse(*bad);
  }
  // With neither bound given, these limits make the clipping below change nothing.
  int64_t from = std::numeric_limits<int64_t>::min(), to = std::numeric_limits<int64_t>::max();
  // Either bound alone is enough to enter, and checkRange then refuses the request because the
  // other is missing.
  if (req.Query("from") || req.Query("to")) {
    auto range = checkRange(req.Query("from"), req.Query("to"));
    if (auto* r = std::get_if<Refusal>(&range)) return refuse(*r);
    std::tie(from, to) = std::get<std::pair<int64_t, int64_t>>(range);
  }
  const std::string camera(*req.Query("camera"));
  const std::string resolution(*req.Query("resolution"));
  // The kept list is in the order the minutes were published; a restarted writer numbers anew.
  std::vector<std::pair<int64_t, int64_t>> minutes;
  // With no archive the answer is an empty list with status 200, not an error.
  auto archive = o.Archive ? o.Archive(camera) : nullptr;
  if (archive) {
    archive->With(resolution, [&](camcore::gen::ResolutionArchive& a) {
      for (const auto& s : a.Kept()) {
        auto start = NameTime(s.Name);
        // A name that holds no time, or a minute without a positive duration, cannot be placed on
        // the time line.
        if (!start || s.Facts.Duration <= 0) continue;
        minutes.emplace_back(*start, *start + static_cast<int64_t>(s.Facts.Duration * 1000));
      }
    });
  }
  // The merge below compares each minute with the last range only, which is right only in order of
  // start.
  std::sort(minutes.begin(), minutes.end());
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (auto [start, end] : minutes) {
    // For minutes 0-2000, 2000-4000 and 10000-14000 ms, the second starts by 3500 and extends the
    // first, while the third is past 5500 and opens a new range.
    if (!ranges.empty() && start <= ranges.back().second + kGapMs) {
      // The maximum matters when a minute ends inside the range already covered: the range must
      // not shrink.
      ranges.back().second = std::max(ranges.back().second, end);
    } else {
      ranges.emplace_back(start, end);
    }
  }
  nlohmann::json list = nlohmann::json::array();
  for (auto [s, e] : ranges) {
    // Clipped only after merging, so the bounds cut ranges but do not affect which minutes join. A
    // range wholly outside ends up with s >= e and is dropped.
    s = std::max(s, from);
    e = std::min(e, to);
    if (s < e) list.push_back({{"start", FormatTime(s)}, {"end", FormatTime(e)}});
  }
  return json(200, list);
}

// A name for a header's quoted string: nothing that could end it or the header.
std::string quotable(std::string_view s) {
  std::string out;
  for (char c : s) out += (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
  return out;
}

// Runs on a layout thread, since OpenExport reads the frame indexes. A refusal found only at this
// stage, such as nothing recorded, still becomes an ordinary JSON error because no header has been
// sent.
Response exportAnswer(const ApiOptions& o, const ExportRequest& er) {
  auto opened = OpenExport(o.DataDir, er);
  if (auto* r = std::get_if<Refusal>(&opened)) return refuse(*r);
  // Shared, so that the Read callback owns the export and keeps it alive as long as the body can
  // be read.
  std::shared_ptr<Export> ex = std::move(std::get<std::unique_ptr<Export>>(opened));
  Response res;
  res.Headers = {
      {"Content-Type", "video/mp4"},
      {"Content-Disposition",
       fmt::format("attachment; filename=\"{}_{}_{}.mp4\"", quotable(er.Camera),
                   CompactTime(er.FromMs), CompactTime(er.ToMs))},
  };
  res.Body = support::http::SizedBody{
      .Length = ex->Size(),
      .Read = [ex](uint64_t offset, std::span<char> out) -> support::Result<size_t> {
        return ex->Read(offset, std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()));
      }};
  return res;
}

Response exportResponse(const std::shared_ptr<const ApiOptions>& o, LayoutPool& pool,
                        const Request& req) {
  // Checked before queueing: a bad request gets its answer at once and takes no place in the line.
  auto checked = CheckExport(o->DataDir, req.Query("camera"), req.Query("resolution"),
                             req.Query("from"), req.Query("to"));
  if (auto* r = std::get_if<Refusal>(&checked)) return refuse(*r);
  auto later = std::make_shared<support::http::Deferred>();
  // The task holds the options and the response but not the pool; if a task were the pool's last
  // owner, the pool would be destroyed on its own thread and try to join itself.
  auto laid = [o, later, er = std::get<ExportRequest>(std::move(checked))] {
    (void)later->Complete(exportAnswer(*o, er));
  };
  // A refused task drops its Deferred unused, and this response is sent in its place.
  if (!pool.Post(std::move(laid))) return refuse({503, "too many exports being laid out"});
  return Response::Later(later);
}

}  // namespace

std::variant<ExportRequest, Refusal> CheckExport(const std::string& dataDir,
                                                 std::optional<std::string_view> camera,
                                                 std::optional<std::string_view> resolution,
                                                 std::optional<std::string_view> from,
                                                 std::optional<std::string_view> to) {
  if (auto bad = checkNames(dataDir, camera, resolution)) return *bad;
  auto range = checkRange(from, to);
  if (auto* r = std::get_if<Refusal>(&range)) return *r;
  auto [f, t] = std::get<std::pair<int64_t, int64_t>>(range);
  // The names are present here, since checkNames refused missing ones.
  return ExportRequest{std::string(*camera), std::string(*resolution), f, t};
}

std::variant<std::unique_ptr<Export>, Refusal> OpenExport(const std::string& dataDir,
                                                          const ExportRequest& r) {
  auto ex = Export::Make(dataDir + "/" + r.Camera + "/" + r.Resolution, r.FromMs, r.ToMs);
  if (!ex) {
    // Nothing recorded in the range is 404; any other failure to lay out the export is 422.
    if (ex.error().Is(ErrNothingRecorded())) return Refusal{404, ex.error().Text()};
    return Refusal{422, ex.error().Text()};
  }
  return std::move(*ex);
}

std::vector<support::http::Route> Routes(ApiOptions options) {
  // The handlers share the options and the pool, which live as long as any copy of the routes that
  // use them.
  auto o = std::make_shared<const ApiOptions>(std::move(options));
  auto pool = std::make_shared<LayoutPool>();
  return {
      {"GET", "/api/cameras", false, [o](const Request&) { return cameras(*o); }},
      {"GET", "/api/recordings", false, [o](const Request& r) { return recordings(*o, r); }},
      {"GET", "/api/export", false,
       [o, pool](const Request& r) { return exportResponse(o, *pool, r); }},
  };
}

int RunExportCommand(std::span<const char* const> args, const std::string& dataDir) {
  std::string camera, resolution, from, to, output;
  support::flags::Parser flags("reader export",
                               "Writes a recorded time range of a camera as one MP4 file.");
  flags.Text("camera", "NAME", "camera directory name", &camera);
  flags.Text("resolution", "LABEL", "resolution directory name", &resolution);
  flags.Text("from", "TIME", "start (RFC 3339 or Unix seconds)", &from);
  flags.Text("to", "TIME", "end, not included", &to);
  flags.Text("output", "FILE", "output file (also -o), - for standard output", &output);
  // The arguments come without a program name, so one is put in the first place, where a command
  // line has it.
  std::vector<const char*> argv = {"reader export"};
  for (const char* a : args) argv.push_back(std::string_view(a) == "-o" ? "--output" : a);
  if (auto exit = support::flags::HandleCommandLine(flags, static_cast<int>(argv.size()),
                                                    argv.data(), "")) {
    return *exit;
  }
  auto fail = [](const std::string& message) {
    std::fprintf(stderr, "reader export: %s\n", message.c_str());
    return 1;
  };
  if (output.empty()) return fail("-o is missing");
  // A flag left out leaves its string empty; turning that into an absent value gives the same "is
  // missing" messages as the API.
  auto opt = [](const std::string& s) {
    return s.empty() ? std::nullopt : std::optional<std::string_view>(s);
  };
  auto checked = CheckExport(dataDir, opt(camera), opt(resolution), opt(from), opt(to));
  if (auto* r = std::get_if<Refusal>(&checked)) return fail(r->Message);
  auto opened = OpenExport(dataDir, std::get<ExportRequest>(checked));
  if (auto* r = std::get_if<Refusal>(&opened)) return fail(r->Message);
  auto& ex = *std::get<std::unique_ptr<Export>>(opened);

  support::UniqueFd file;
  // Standard output is used as a bare descriptor, so it is not closed here; only an opened file is
  // owned.
  int fd = STDOUT_FILENO;
  if (output != "-") {
    // Opened only after the export is laid out, so a refused request does not truncate an existing
    // file.
    file =
        support::UniqueFd(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file) return fail(support::SysError("open", output, errno).Text());
    fd = file.get();
  }
  std::vector<uint8_t> buf(kCopyBuffer);
  const uint64_t size = ex.Size();
  int shown = -1;
  // Advances by what was read, so a short read is fine. An empty export skips the loop, and the
  // division by size with it.
  for (uint64_t at = 0; at < size;) {
    auto n = ex.Read(at, buf);
    if (!n) return fail(n.error().Text());
    // Without this, a read that gives nothing before the end would repeat forever.
    if (*n == 0) return fail("export ended early");
    auto st = support::WriteAll(fd, std::string_view(reinterpret_cast<char*>(buf.data()), *n),
                                output == "-" ? "standard output" : output);
    if (!st) return fail(st.error().Text());
    at += *n;
    const int percent = static_cast<int>(at * 100 / size);
    if (percent != shown) {
      shown = percent;
      // Progress goes to standard error because standard output may be carrying the MP4 itself.
      std::fprintf(stderr, "\rexport: %3d%% of %llu bytes", percent,
                   static_cast<unsigned long long>(size));
    }
  }
  std::fprintf(stderr, "\n");
  // Closed by hand because some write errors show up only at close, and a destructor could not
  // report them.
  if (file && file.reset() != 0) return fail(support::SysError("close", output, errno).Text());
  return 0;
}

}  // namespace reader::exporter
