/*
 * Turns index text into the list of kept streams and back, and packs that text as gzip members.
 * ParseIndex replays the lines in order into one IndexState: a header starts the list over, E
 * lines append to it and R lines take out of it, with the numbering passed along each time. The
 * line writers and Replay agree on field positions, so a change to one needs the same change in
 * the other. Two further parsers recover stream durations and PROGRAM-IDs from playlist text.
 */
#include "camcore/core/gen/archive_index.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace camcore::gen {
namespace {

constexpr std::string_view kHeader = "#orv-index";
constexpr std::string_view kVersion = "1";

// Empty fields are kept, so positions stay fixed, and there is at least one field even for an
// empty line. The pieces are views into the given text, which must outlive them.
std::vector<std::string_view> split(std::string_view line, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t end = line.find(sep, start);
    out.push_back(line.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

template <typename T>
bool parseNumber(std::string_view s, T& v) {
  // The whole text must be used up, so "12x" fails, as does a value too large for T. In the "12x"
  // case v has already been set to 12, so callers must check the result before using it.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// A decimal number as the index and playlists write it ("-12.5"); nothing for nan, inf,
// exponents or junk.
std::optional<double> parseDecimal(std::string_view s) {
  if (s.empty() || s.size() > 40) return std::nullopt;
  size_t digits = 0, dots = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') {
      ++digits;
    } else if (s[i] == '.') {
      ++dots;
    } else if (!(s[i] == '-' && i == 0)) {
      return std::nullopt;
    }
  }
  if (digits == 0 || dots > 1) return std::nullopt;
  // strtod needs a terminated string, which a view does not promise, hence the copy.
  double v = std::strtod(std::string(s).c_str(), nullptr);
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::string decimal(double v) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%.6f", v);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// "key=value" with the value a number of at most max.
std::optional<uint64_t> keyed(std::string_view field, std::string_view key, uint64_t max) {
  if (!field.starts_with(key) || field.size() <= key.size() || field[key.size()] != '=') {
    return std::nullopt;
  }
  uint64_t v = 0;
  if (!parseNumber(field.substr(key.size() + 1), v) || v > max) return std::nullopt;
  return v;
}

struct Replay {
  IndexState& S;
  size_t LinesSinceHeader = 0;
  size_t Announced = 0;

  void header(const std::vector<std::string_view>& f) {
    S.Entries.clear();
    S.NoPicture.clear();
    S.Numbers = Numbering{};
    // Fields are matched by key in whatever order they come, and unknown ones are passed over.
    // "first=-" does not parse as a number, so Known stays as the fresh Numbering has it and an
    // unstarted numbering survives being written and read.
    for (size_t i = 2; i < f.size(); ++i) {
      if (auto v = keyed(f[i], "first", kMaxSequence)) {
        S.Numbers.First = *v;
        S.Numbers.Known = true;
      } else if (auto d = keyed(f[i], "discontinuities", kMaxSequence)) {
        S.Numbers.DiscontinuitiesBefore = *d;
      } else if (auto l = keyed(f[i], "lines", kMaxSequence)) {
        Announced = *l;
      }
    }
    // line() has already counted the header itself, so the reset comes here and the count covers
    // only what follows it.
    LinesSinceHeader = 0;
  }

  void entry(const std::vector<std::string_view>& f) {
    IndexEntry e;
    e.Name = std::string(f[1]);
    auto number = FileNumber(e.Name);
    auto duration = parseDecimal(f[2]);
    // The chain stops at the first bad field and may leave the facts half filled; they are reset
    // below in that case.
    bool ok = number && duration && parseNumber(f[3], e.Facts.Bytes) &&
              parseNumber(f[4], e.Facts.PeakSecondBytes) && parseNumber(f[5], e.Facts.Frames) &&
              (f[7] == "0" || f[7] == "1");
    if (ok) e.Facts.Duration = *duration;
    // The ninth field, the frame rate, may be absent, but when present it must parse or the entry
    // counts as damaged.
    if (ok && f.size() >= 9) {
      auto rate = parseDecimal(f[8]);
      ok = rate.has_value();
      e.Facts.FrameRate = rate.value_or(0);
    }
    // Without a file number the entry has no place in the list, so the line is skipped instead of
    // being marked damaged.
    if (!number || !Indexable(e.Name)) return;
    e.Number = *number;
    e.Discontinuity = f[7] == "1";
    // The latest line for a name decides whether it is damaged, and the name is listed there at
    // most once.
    std::erase(S.Damaged, e.Name);
    if (!ok || !FactsInRange(e.Facts) || e.Facts.Frames == 0) {
      // Kept in its place, with nothing known of it: measured again.
      e.Facts = StreamFacts{};
      S.Damaged.push_back(e.Name);
    } else {
      e.Facts.Codecs = std::string(f[6]);
    }
    AppendEntry(S.Entries, S.Numbers, std::move(e));
  }

  void removed(std::string_view name) {
    // Nearly always the oldest.
    for (size_t i = 0; i < S.Entries.size(); ++i) {
      if (S.Entries[i].Name == name) {
        RemoveEntry(S.Entries, S.Numbers, i);
        return;
      }
    }
  }

  void line(std::string_view line) {
    // Counted before the line is understood, so a malformed or unknown line still adds to
    // AppendedLines.
    ++LinesSinceHeader;
    auto f = split(line, '\t');
    // Each kind checks its field count before entry() or the others index into f. A header of
    // another version is ignored like an unknown line and does not clear what was read before it.
    if (f[0] == kHeader && f.size() >= 4 && f[1] == kVersion) {
      header(f);
    } else if (f[0] == "E" && f.size() >= 8) {
      entry(f);
    } else if (f[0] == "R" && f.size() >= 2) {
      removed(f[1]);
    } else if (f[0] == "D" && f.size() >= 2) {
      uint64_t d = 0;
      if (parseNumber(f[1], d) && d <= kMaxSequence) S.Numbers.DiscontinuitiesBefore = d;
    } else if (f[0] == "N" && f.size() >= 2 && Indexable(f[1])) {
      S.NoPicture.insert(std::string(f[1]));
    }
  }
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both hex digits must lie inside the text: in "a%2" the sign is at 1, and 1 + 2 reaches the
    // size of 3, so the whole name is refused.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

// The number stands between the last underscore and the first dot after it:
// "07-05-09_03-02-2024_12.ts" gives 12. Signs, an empty number and values beyond int64_t give
// nothing.
std::optional<int64_t> FileNumber(std::string_view name) {
  size_t us = name.rfind('_');
  if (us == std::string_view::npos) return std::nullopt;
  std::string_view tail = name.substr(us + 1);
  tail = tail.substr(0, tail.find('.'));
  int64_t n = 0;
  if (tail.empty() || tail.front() == '-' || tail.front() == '+' || !parseNumber(tail, n)) {
    return std::nullopt;
  }
  return n;
}

bool FactsInRange(const StreamFacts& f) {
  return std::isfinite(f.Duration) && f.Duration > 0 && f.Duration <= kMaxDuration &&
         f.Bytes <= kMaxBytes && f.PeakSecondBytes <= kMaxBytes && f.Frames <= kMaxFrames &&
         std::isfinite(f.FrameRate) && f.FrameRate >= 0 && f.FrameRate <= kMaxFrameRate;
}

// Names are written to the index unescaped, so a tab would shift the fields and a line break would
// split the entry.
bool Indexable(std::string_view name) {
  return !name.empty() && name.find_first_of("\t\r\n") == std::string_view::npos;
}

IndexState ParseIndex(std::string_view text) {
  IndexState s;
  Replay r{s};
  for (std::string_view line : split(text, '\n')) {
    if (!line.empty()) r.line(line);
  }
  // Announced is the number of lines written together with the header, so the excess was appended
  // later: 1000 announced and 1012 read give 12. A file cut short gives 0 instead of wrapping
  // around.
  s.AppendedLines = r.LinesSinceHeader > r.Announced ? r.LinesSinceHeader - r.Announced : 0;
  return s;
}

std::string IndexHeader(const Numbering& n, size_t lines) {
  // Before the first entry ever the numbering is not known yet: it starts at its file number.
  return std::string(kHeader) + "\t" + std::string(kVersion) +
         "\tfirst=" + (n.Known ? std::to_string(n.First) : "-") +
         "\tdiscontinuities=" + std::to_string(n.DiscontinuitiesBefore) +
         "\tlines=" + std::to_string(lines) + "\n";
}

// The order matches the positions Replay::entry reads, from the name at 1 to the frame rate at 8.
std::string EntryLine(const IndexEntry& e) {
  const StreamFacts& f = e.Facts;
  return "E\t" + e.Name + "\t" + decimal(f.Duration) + "\t" + std::to_string(f.Bytes) + "\t" +
         std::to_string(f.PeakSecondBytes) + "\t" + std::to_string(f.Frames) + "\t" + f.Codecs +
         "\t" + (e.Discontinuity ? "1" : "0") + "\t" + decimal(f.FrameRate) + "\n";
}

std::string RemovedLine(std::string_view name) { return "R\t" + std::string(name) + "\n"; }
std::string NoPictureLine(std::string_view name) { return "N\t" + std::string(name) + "\n"; }

std::string GzipMember(std::string_view text) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so a single Z_FINISH call has room to complete;
  // total_out then trims the rest.
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string GunzipMembers(std::string_view data, size_t limit) {
  std::string out;
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char buf[64 << 10];
  // The limit is tested between chunks, so the output can pass it by up to one buffer before the
  // trim to whole lines.
  while (z.avail_in > 0 && out.size() < limit) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int r = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (r == Z_STREAM_END) {
      // The reset keeps the input position, so decoding carries on with the next member joined to
      // this one.
      inflateReset(&z);
    } else if (r != Z_OK) {
      // Damaged data ends the loop, but what was decoded before it is kept.
      break;
    }
  }
  inflateEnd(&z);
  // Keep only whole lines: a cut member or the limit may end mid-line.
  size_t nl = out.rfind('\n');
  out.resize(nl == std::string::npos ? 0 : nl + 1);
  return out;
}

std::vector<std::pair<std::string, double>> ParseListedDurations(std::string_view playlist) {
  std::vector<std::pair<std::string, double>> out;
  double d = 0;  // 0: no usable EXTINF before the URI
  for (std::string_view line : split(playlist, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("#EXTINF:")) {
      std::string_view v = line.substr(8);
      d = parseDecimal(v.substr(0, v.find(','))).value_or(0);
      // An out-of-range duration becomes 0, so the URI after it is left out.
      if (d <= 0 || d > kMaxDuration) d = 0;
    } else if (line.starts_with("./") && d > 0) {
      if (auto name = unescape(line.substr(2)); name && Indexable(*name)) {
        out.emplace_back(std::move(*name), d);
      }
      // A duration serves one URI only, even when its name could not be used.
      d = 0;
    }
  }
  return out;
}

std::vector<std::pair<std::string, uint32_t>> ParseProgramIds(std::string_view master) {
  std::vector<std::pair<std::string, uint32_t>> out;
  bool have = false;
  uint32_t id = 0;
  constexpr std::string_view kTag = "#EXT-X-STREAM-INF:PROGRAM-ID=";
  for (std::string_view line : split(master, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(kTag)) {
      std::string_view v = line.substr(kTag.size());
      // An id that does not parse or exceeds 32 bits leaves the variant out of the result.
      have = parseNumber(v.substr(0, v.find(',')), id);
    } else if (line.starts_with("#")) {
      // A variant tag that does not start with PROGRAM-ID cancels a pending id, while other tags
      // and comments may stand between the tag and its URI.
      if (line.starts_with("#EXT-X-STREAM-INF")) have = false;
    } else if (!line.empty()) {
      if (have) out.emplace_back(std::string(line), id);
      have = false;
    }
  }
  return out;
}

}  // namespace camcore::gen
