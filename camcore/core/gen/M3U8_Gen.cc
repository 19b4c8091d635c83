/*
 * Reads a directory of recorded files into an ordered name list and turns names and labels into
 * playlist structures, leaving the encoding to text to others. File names go through parseName,
 * which supplies the number for sorting, for the media sequence and for finding gaps between
 * neighbours. A name that can't be parsed is logged and then skipped by the listing, but counted
 * as number 0 by getNumber. Master variants get fixed values chosen by their position in the list.
 * The one piece of shared state is the random engine, which has its own mutex.
 */
#include "camcore/core/gen/M3U8_Gen.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>
#include <random>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "camcore/proto/common/types.h"

namespace camcore::gen {
namespace {

namespace fs = std::filesystem;
using support::log::Err;

constexpr std::string_view kCodecs = "avc1.42E01E";
constexpr double kFrameRate = 29.997;
constexpr uint32_t kTopBandwidth = 750000;
constexpr uint32_t kBandwidthStep = 200000;
constexpr uint32_t kLowestBandwidth = 150000;  // the fourth variant's; later ones keep it

// Names is filled even when Error is set, so a caller can use what was read and still report the
// fault.
struct Listing {
  std::vector<std::string> Names;  // sorted
  std::optional<support::Error> Error;
};

// The entry names of a directory; on a fault, those read before it and the error.
Listing listDir(const std::string& path) {
  Listing out;
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) {
    out.Error = support::SysError("open", path, ec.value());
    return out;
  }
  // On an error increment(ec) makes the iterator equal to the end, so the loop stops by itself and
  // ec, checked below it, tells a fault from a normal end.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    out.Names.push_back(it->path().filename().string());
  }
  if (ec) out.Error = support::SysError("readdirent", path, ec.value());
  std::sort(out.Names.begin(), out.Names.end());
  return out;
}

struct ParsedName {
  int64_t Number = 0;
  std::string When;  // sortable date and time, for names that share a number
};

support::Result<ParsedName> parseName(std::string_view name) {
  auto parsed = common::ParseFileName(name);
  if (!parsed) return support::Fail(parsed.error());
  ParsedName out{.Number = parsed->Number, .When = {}};
  // "HH-MM-SS" and "DD-MM-YYYY" become "YYYYMMDDHH-MM-SS".
  std::string_view time = parsed->Time, date = parsed->Date;
  // Year first makes text order equal time order: "23-59-00" on "31-12-2024" gives
  // "2024123123-59-00", which sorts before "2025010100-01-00". Parts of any other length leave
  // When empty.
  if (time.size() == 8 && date.size() == 10) {
    out.When = fmt::format("{}{}{}{}", date.substr(6), date.substr(3, 2), date.substr(0, 2), time);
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
  // The whole part must be digits that fit 32 bits. In "1-2-3" the width is 1, but the rest,
  // "2-3", stops at its dash, so the label has no dimensions.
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

// The engine is seeded once, on first use. Drawing changes its state, so the mutex is needed when
// several threads build playlists.
uint32_t systemRandom() {
  static std::mutex mu;
  static std::mt19937 engine{std::random_device{}()};
  std::lock_guard lock(mu);
  return static_cast<uint32_t>(engine());
}

}  // namespace

std::vector<std::string> StringDirEntryList(const std::string& path, std::string_view format,
                                            const support::log::LoggerPtr& log) {
  Listing listing = listDir(path);
  if (listing.Error) {
    log->Error("It is impossible to read the path or it does not exist:", {Err(*listing.Error)});
  }
  std::string suffix = fmt::format(".{}", format);
  // The field order is the sort order: number, then time, then the name itself, so the result
  // doesn't depend on the order the directory gave.
  std::vector<std::tuple<int64_t, std::string, std::string>> kept;
  for (auto& name : listing.Names) {
    if (!endsWith(name, suffix)) continue;
    auto parsed = parseName(name);
    if (!parsed) {
      log->Error("Can't convert sequence number:", {Err(parsed.error())});
      continue;
    }
    kept.emplace_back(parsed->Number, std::move(parsed->When), std::move(name));
  }
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (auto& k : kept) out.push_back(std::move(std::get<2>(k)));
  return out;
}

// A result of 0 can be a real file number or a failure; only the log record tells them apart.
int64_t getNumber(std::string_view item, const support::log::LoggerPtr& log) {
  auto parsed = parseName(item);
  if (!parsed) {
    log->Error("Can't convert sequence number:", {Err(parsed.error())});
    return 0;
  }
  return parsed->Number;
}

hls::MediaPlaylist BuildMediaPlaylist(
    const std::vector<std::string>& names, double duration, const support::log::LoggerPtr& log,
    const std::function<std::optional<double>(const std::string&)>& durationOf) {
  hls::MediaPlaylist playlist;
  playlist.Segments.reserve(names.size());
  int64_t previous = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    int64_t number = getNumber(names[i], log);
    if (i == 0) playlist.MediaSequence = static_cast<uint64_t>(number);
    playlist.Segments.push_back(hls::MediaSegment{
        .Uri = "./" + hls::EscapePathSegment(names[i]),
        .Duration =
            [&] {
              std::optional<double> real = durationOf ? durationOf(names[i]) : std::nullopt;
              // A missing, zero or negative measured length falls back to the nominal duration.
              return real && *real > 0 ? *real : duration;
            }(),
        .Title = "",
        .Discontinuity = i > 0 && number - 1 != previous,
    });
    // Numbers 5, 6, 9 mark only the third entry, since 9 - 1 is not 6. The first entry has nothing
    // before it and is never marked.
    previous = number;
  }
  return playlist;
}

hls::Variant PartVariant(const std::string& cameraName, const std::string& resolution, size_t k,
                         const std::function<uint32_t()>& random) {
  // Positions 0, 1 and 2 get 750000, 550000 and 350000, later ones 150000. The k < 3 test also
  // keeps the unsigned subtraction from wrapping, as it would from k = 4. An empty random function
  // selects the built-in generator.
  return hls::Variant{
      .ProgramId = random ? random() : systemRandom(),
      .Bandwidth =
          k < 3 ? kTopBandwidth - kBandwidthStep * static_cast<uint32_t>(k) : kLowestBandwidth,
      .Codecs = std::string(kCodecs),
      .Resolution = dimensions(resolution),
      .Name = quotable(cameraName + "-camera " + resolution),
      .FrameRate = kFrameRate,
      .Uri = "./" + hls::EscapePathSegment(resolution) + "/" +
             hls::EscapePathSegment("Media" + cameraName + ".m3u8"),
      .AverageBandwidth = std::nullopt,
  };
}

hls::MasterPlaylist BuildMasterPlaylist(const std::string& cameraName,
                                        const std::vector<std::string>& Resolutions,
                                        const std::function<uint32_t()>& random) {
  hls::MasterPlaylist playlist;
  for (size_t k = 0; k < Resolutions.size(); ++k) {
    playlist.Variants.push_back(PartVariant(cameraName, Resolutions[k], k, random));
  }
  return playlist;
}

}  // namespace camcore::gen
