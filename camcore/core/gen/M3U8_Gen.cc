#include "camcore/core/gen/M3U8_Gen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>
#include <random>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "media/mpegts/duration.h"
#include "support/io.h"

namespace gen {
namespace {

// Durations of the listed transport streams, read once per file version: a .ts is put in place
// whole and changes only when it is converted again.
class DurationCache {
 public:
  std::optional<double> Of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    auto& e = entries_[path];
    if (e.size != st.st_size || e.mtime != mtime) {
      auto d = mpegts::FileDuration(path);
      e = Entry{st.st_size, mtime, d ? *d : std::nullopt};
    }
    return e.duration;
  }

 private:
  struct Entry {
    int64_t size = -1;
    int64_t mtime = -1;
    std::optional<double> duration;
  };
  std::map<std::string, Entry> entries_;
};

namespace fs = std::filesystem;
using support::log::Err;

constexpr std::string_view kCodecs = "avc1.42E01E";
constexpr double kFrameRate = 29.997;
constexpr uint32_t kTopBandwidth = 750000;
constexpr uint32_t kBandwidthStep = 200000;
constexpr uint32_t kLowestBandwidth = 150000;  // the fourth variant's; later ones keep it

struct Listing {
  std::vector<std::string> names;  // sorted
  std::optional<support::Error> error;
};

// The entry names of a directory; on a fault, those read before it and the error.
Listing listDir(const std::string& path) {
  Listing out;
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) {
    out.error = support::SysError("open", path, ec.value());
    return out;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    out.names.push_back(it->path().filename().string());
  }
  if (ec) out.error = support::SysError("readdirent", path, ec.value());
  std::sort(out.names.begin(), out.names.end());
  return out;
}

struct ParsedName {
  int64_t number = 0;
  std::string when;  // sortable date and time, for names that share a number
};

// Splits a four-part name; the fourth part is a decimal number and the extension.
support::Result<ParsedName> parseName(std::string_view name) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t end = name.find('_', start);
    parts.push_back(name.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (parts.size() != 4) {
    return support::Fail(fmt::format("file name {:?} does not have four parts", name));
  }
  std::string_view digits = parts[3].substr(0, parts[3].find('.'));
  ParsedName out;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out.number);
  if (digits.empty() || digits.front() == '-' || ec != std::errc() ||
      end != digits.data() + digits.size()) {
    return support::Fail(fmt::format(
        "file name {:?}: parsing {:?}: {}", name, digits,
        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
  }
  // "HH-MM-SS" and "DD-MM-YYYY" become "YYYYMMDDHH-MM-SS".
  std::string_view time = parts[0], date = parts[1];
  if (time.size() == 8 && date.size() == 10) {
    out.when = fmt::format("{}{}{}{}", date.substr(6), date.substr(3, 2), date.substr(0, 2), time);
  }
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "W-H" as written by the recording side; other labels (the word "resolution") have none.
std::optional<hls::Resolution> dimensions(std::string_view label) {
  size_t dash = label.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<uint32_t> {
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
  };
  auto w = number(label.substr(0, dash));
  auto h = number(label.substr(dash + 1));
  if (!w || !h) return std::nullopt;
  return hls::Resolution{*w, *h};
}

// RFC 8216 §4.2: a quoted-string can't hold a double quote or a line break.
std::string quotable(std::string s) {
  std::replace_if(
      s.begin(), s.end(), [](char c) { return c == '"' || c == '\r' || c == '\n'; }, '_');
  return s;
}

uint32_t systemRandom() {
  static std::mutex mu;
  static std::mt19937 engine{std::random_device{}()};
  std::lock_guard lock(mu);
  return static_cast<uint32_t>(engine());
}

// The given resolutions and the camera directory's subdirectories, sorted by name. A camera
// directory that can't be listed keeps the known ones, whose own listings report the fault.
std::vector<std::string> withNewDirectories(const std::string& cameraDir,
                                            std::vector<std::string> known) {
  std::error_code ec;
  fs::directory_iterator it(cameraDir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind)) known.push_back(it->path().filename().string());
  }
  std::sort(known.begin(), known.end());
  known.erase(std::unique(known.begin(), known.end()), known.end());
  return known;
}

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

void reportWrite(const support::log::LoggerPtr& log, const WriteResult& r,
                 std::string_view createMsg, std::string_view writeMsg) {
  // The open comes first; when it failed the write fails with it, so both are reported.
  if (r.create) log->Error(createMsg, {Err(*r.create)});
  if (r.write || r.create) log->Error(writeMsg, {Err(r.write ? *r.write : *r.create)});
}

}  // namespace

std::vector<std::string> StringDirEntryList(const std::string& path, std::string_view format,
                                            const support::log::LoggerPtr& log) {
  Listing listing = listDir(path);
  if (listing.error) {
    log->Error("It is impossible to read the path or it does not exist:", {Err(*listing.error)});
  }
  std::string suffix = fmt::format(".{}", format);
  std::vector<std::tuple<int64_t, std::string, std::string>> kept;
  for (auto& name : listing.names) {
    if (!endsWith(name, suffix)) continue;
    auto parsed = parseName(name);
    if (!parsed) {
      log->Error("Can't convert sequence number:", {Err(parsed.error())});
      continue;
    }
    kept.emplace_back(parsed->number, std::move(parsed->when), std::move(name));
  }
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (auto& k : kept) out.push_back(std::move(std::get<2>(k)));
  return out;
}

int64_t getNumber(std::string_view item, const support::log::LoggerPtr& log) {
  auto parsed = parseName(item);
  if (!parsed) {
    log->Error("Can't convert sequence number:", {Err(parsed.error())});
    return 0;
  }
  return parsed->number;
}

hls::MediaPlaylist BuildMediaPlaylist(
    const std::vector<std::string>& names, double duration, const support::log::LoggerPtr& log,
    const std::function<std::optional<double>(const std::string&)>& durationOf) {
  hls::MediaPlaylist playlist;
  playlist.segments.reserve(names.size());
  int64_t previous = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    int64_t number = getNumber(names[i], log);
    if (i == 0) playlist.media_sequence = static_cast<uint64_t>(number);
    playlist.segments.push_back(hls::MediaSegment{
        .uri = "./" + hls::EscapePathSegment(names[i]),
        .duration = [&] {
          std::optional<double> real = durationOf ? durationOf(names[i]) : std::nullopt;
          return real && *real > 0 ? *real : duration;
        }(),
        .title = "",
        .discontinuity = i > 0 && number - 1 != previous,
    });
    previous = number;
  }
  return playlist;
}

hls::MasterPlaylist BuildMasterPlaylist(const std::string& cameraName,
                                        const std::vector<std::string>& Resolutions,
                                        const std::function<uint32_t()>& random) {
  hls::MasterPlaylist playlist;
  for (size_t k = 0; k < Resolutions.size(); ++k) {
    const std::string& resolution = Resolutions[k];
    uint32_t bandwidth =
        k < 3 ? kTopBandwidth - kBandwidthStep * static_cast<uint32_t>(k) : kLowestBandwidth;
    playlist.variants.push_back(hls::Variant{
        .program_id = random ? random() : systemRandom(),
        .bandwidth = bandwidth,
        .codecs = std::string(kCodecs),
        .resolution = dimensions(resolution),
        .name = quotable(cameraName + "-camera " + resolution),
        .frame_rate = kFrameRate,
        .uri = "./" + hls::EscapePathSegment(resolution) + "/" +
               hls::EscapePathSegment("Media" + cameraName + ".m3u8"),
    });
  }
  return playlist;
}

void masterPlaylistGenerator(const std::string& mainPath, const std::string& cameraName,
                             const std::vector<std::string>& Resolutions,
                             const support::log::LoggerPtr& log, const Options& options) {
  options.clock->SleepFor(std::chrono::seconds(1));
  Listing listing = listDir(mainPath);
  if (listing.error) {
    log->Error("It is impossible to read the path or it does not exist:", {Err(*listing.error)});
  }
  if (listing.names.empty()) return;
  auto text = hls::Encode(BuildMasterPlaylist(cameraName, Resolutions, options.random));
  WriteResult r;
  if (text) {
    r = ReplaceFile(mainPath + "/" + cameraName, "Master" + cameraName + ".m3u8", *text);
  } else {
    r.create = text.error();
  }
  reportWrite(log, r, "Error when creating the Master Playlist:",
              "Error when writing to a Master Playlist:");
}

MasterPlaylistTasks::MasterPlaylistTasks(std::string mainPath, std::string cameraName,
                                         support::log::LoggerPtr log, Options options)
    : mainPath_(std::move(mainPath)),
      cameraName_(std::move(cameraName)),
      log_(std::move(log)),
      options_(std::move(options)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

MasterPlaylistTasks::~MasterPlaylistTasks() = default;

void MasterPlaylistTasks::Start(std::vector<std::string> Resolutions) {
  {
    std::lock_guard lock(mu_);
    waiting_ = std::move(Resolutions);
  }
  wake_.notify_one();
}

void MasterPlaylistTasks::run(std::stop_token stop) {
  for (;;) {
    std::vector<std::string> resolutions;
    {
      std::unique_lock lock(mu_);
      // Returns on a stop too; a task still waiting then is run before the thread ends.
      wake_.wait(lock, stop, [this] { return waiting_.has_value(); });
      if (!waiting_) return;
      resolutions = std::move(*waiting_);
      waiting_.reset();
    }
    masterPlaylistGenerator(mainPath_, cameraName_, resolutions, log_, options_);
  }
}

void MediaPlaylistGenerator(std::stop_token stop, std::string mainPath, std::string cameraName,
                            double duration, std::vector<std::string> Resolutions,
                            support::log::LoggerPtr log, Options options) {
  using std::chrono::seconds;
  support::Clock& clock = *options.clock;
  const std::string cameraDir = mainPath + "/" + cameraName;
  const std::string playlistName = "Media" + cameraName + ".m3u8";
  MasterPlaylistTasks masters(mainPath, cameraName, log, options);
  DurationCache durations;
  clock.SleepFor(seconds(3));
  for (uint64_t pass = 0; options.passes == 0 || pass < options.passes; ++pass) {
    if (stop.stop_requested()) return;
    clock.SleepFor(seconds(3));
    Resolutions = withNewDirectories(cameraDir, std::move(Resolutions));
    for (const std::string& resolution : Resolutions) {
      if (stop.stop_requested()) return;
      const std::string dir = cameraDir + "/" + resolution;
      std::vector<std::string> names = StringDirEntryList(dir, "ts", log);
      if (names.empty()) {
        log->Warn("No files found for playlist");
        clock.SleepFor(seconds(10));
        continue;
      }
      auto text = hls::Encode(BuildMediaPlaylist(names, duration, log, [&](const std::string& n) {
        return durations.Of(dir + "/" + n);
      }));
      WriteResult r;
      if (text) {
        r = ReplaceFile(dir, playlistName, *text);
      } else {
        r.write = text.error();
      }
      reportWrite(log, r, "Error when creating a Media Playlist:",
                  "Error when writing to a Media Playlist:");
      masters.Start(Resolutions);
    }
  }
}

WriteResult ReplaceFile(const std::string& dir, const std::string& name, std::string_view text) {
  // Hidden, and ending neither in ".ts" nor ".tavex", so no listing takes it for a recording.
  const std::string temp = dir + "/." + name + ".tmp";
  const std::string target = dir + "/" + name;
  UniqueFd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return {.create = support::SysError("open", temp, errno), .write = {}};
  auto fail = [&](support::Error e) {
    ::unlink(temp.c_str());
    return WriteResult{.create = {}, .write = std::move(e)};
  };
  if (auto s = support::WriteAll(fd.get(), text, temp); !s) return fail(s.error());
  if (::close(fd.release()) != 0) return fail(support::SysError("close", temp, errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return fail(support::SysError("rename", target, errno));
  }
  return {};
}

}  // namespace gen
