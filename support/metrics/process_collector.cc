/*
 * Turns files of a /proc tree into metric families. Collect reads each file afresh, hands its text
 * to a parser that returns an empty optional for absent or malformed input, and adds a family when
 * there is a value. Families that rest on one file therefore drop out together, while the others
 * are still reported. No parsed value is kept between calls, so scrapes running at once don't
 * disturb each other.
 */
#include "support/metrics/process_collector.h"

#include <dirent.h>
#include <unistd.h>

#include <limits>
#include <optional>

#include "support/metrics/proc_file.h"

namespace support::metrics {
namespace {

MetricFamily family(std::string name, std::string help, MetricType type, double value) {
  return MetricFamily{std::move(name), std::move(help), type, {Sample{{}, value}}};
}

// proc(5): the fields after the parenthesised command, whose text may hold blanks and ")".
struct StatFields {
  uint64_t Utime, Stime, Starttime, Vsize, Rss;
};

std::optional<StatFields> parseStat(std::string_view text) {
  // Searching from the end finds the parenthesis that closes the command even when the command
  // holds one: in "7 (a) b) S 1" the fields start at "S".
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> f = Fields(text.substr(close + 1));
  // f[0] is field 3 (state); utime is field 14, rss field 24.
  if (f.size() < 22) return std::nullopt;
  // An index is the field number less 3: f[19] is field 22, the start time in clock ticks after
  // boot, and f[20] is field 23, the virtual size in bytes. f[21], the resident size, counts
  // pages.
  auto utime = ParseUint(f[11]), stime = ParseUint(f[12]), start = ParseUint(f[19]),
       vsize = ParseUint(f[20]);
  // rss is printed signed; a negative count means none.
  auto rss = f[21].starts_with('-') ? std::optional<uint64_t>(0) : ParseUint(f[21]);
  // One unreadable number rejects the whole line, so a caller never sees a partly filled
  // StatFields.
  if (!utime || !stime || !start || !vsize || !rss) return std::nullopt;
  return StatFields{*utime, *stime, *start, *vsize, *rss};
}

std::optional<uint64_t> bootTime(std::string_view text) {
  for (std::string_view line : Lines(text)) {
    std::vector<std::string_view> f = Fields(line);
    if (f.size() == 2 && f[0] == "btime") return ParseUint(f[1]);
  }
  return std::nullopt;
}

// The soft limit of one "Max ..." line of /proc/<pid>/limits; "unlimited" as the largest
// unsigned value, as the Go client reports it.
std::optional<double> softLimit(std::string_view text, std::string_view name) {
  for (std::string_view line : Lines(text)) {
    if (!line.starts_with(name)) continue;
    // The name itself holds blanks, so it is cut off by length before splitting. "Max open files
    // 1024  524288  files" leaves 1024 as f[0], the soft limit, with the hard limit after it.
    std::vector<std::string_view> f = Fields(line.substr(name.size()));
    if (f.empty()) return std::nullopt;
    // A double can't hold 2^64 - 1 exactly, so the result is the nearest one, 2^64.
    if (f[0] == "unlimited") return static_cast<double>(std::numeric_limits<uint64_t>::max());
    auto v = ParseUint(f[0]);
    if (!v) return std::nullopt;
    return static_cast<double>(*v);
  }
  return std::nullopt;
}

std::optional<double> countEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  // A directory that can't be opened gives no value, which keeps it apart from an empty one that
  // counts 0.
  if (d == nullptr) return std::nullopt;
  double n = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  ::closedir(d);
  return n;
}

struct Octets {
  double In, Out;
};

// /proc/<pid>/net/netstat comes in pairs of lines, names then values, per section; the Go
// client takes InOctets and OutOctets of "IpExt".
std::optional<Octets> ipOctets(std::string_view text) {
  std::vector<std::string_view> lines = Lines(text);
  // The step is one line, not two, and both lines must carry the prefix, so the search doesn't
  // depend on how many lines come before the section. The bound i + 1 < size also covers an empty
  // text and a names line at the very end.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (!lines[i].starts_with("IpExt:") || !lines[i + 1].starts_with("IpExt:")) continue;
    std::vector<std::string_view> names = Fields(lines[i]), values = Fields(lines[i + 1]);
    // Names and values are matched by position, so equal counts are what keeps values[k] in range
    // and paired with its name.
    if (names.size() != values.size()) return std::nullopt;
    std::optional<uint64_t> in, out;
    // Index 0 is the section label "IpExt:" in both lines.
    for (size_t k = 1; k < names.size(); ++k) {
      if (names[k] == "InOctets") in = ParseUint(values[k]);
      if (names[k] == "OutOctets") out = ParseUint(values[k]);
    }
    if (!in || !out) return std::nullopt;
    return Octets{static_cast<double>(*in), static_cast<double>(*out)};
  }
  return std::nullopt;
}

}  // namespace

std::vector<MetricFamily> ProcessCollector::Collect() const {
  std::vector<MetricFamily> out;
  const std::string self = root_ + "/self/";
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));

  if (auto text = ReadProcFile(self + "stat")) {
    if (auto st = parseStat(*text)) {
      // Utime and Stime are in clock ticks: at 100 ticks a second, 250 and 150 make 4 seconds.
      out.push_back(family("process_cpu_seconds_total",
                           "Total user and system CPU time spent in seconds.", MetricType::kCounter,
                           static_cast<double>(st->Utime + st->Stime) / ticks));
      out.push_back(family("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                           MetricType::kGauge, static_cast<double>(st->Vsize)));
      out.push_back(family("process_resident_memory_bytes", "Resident memory size in bytes.",
                           MetricType::kGauge, static_cast<double>(st->Rss) * page));
      // The start time in self/stat is relative to boot, so it needs the boot time from the
      // system-wide stat file. Without that, this one family is left out and the three above stay.
      // With 1000 ticks at 100 a second and a boot time of 1700000000, the result is 1700000010.
      auto btime = ReadProcFile(root_ + "/stat");
      if (auto boot = btime ? bootTime(*btime) : std::nullopt) {
        out.push_back(
            family("process_start_time_seconds",
                   "Start time of the process since unix epoch in seconds.", MetricType::kGauge,
                   static_cast<double>(st->Starttime) / ticks + static_cast<double>(*boot)));
      }
    }
  }
  if (auto n = countEntries(self + "fd")) {
    out.push_back(
        family("process_open_fds", "Number of open file descriptors.", MetricType::kGauge, *n));
  }
  if (auto text = ReadProcFile(self + "limits")) {
    // The two limits are looked up separately, so a bad line for one does not lose the other.
    if (auto v = softLimit(*text, "Max open files")) {
      out.push_back(family("process_max_fds", "Maximum number of open file descriptors.",
                           MetricType::kGauge, *v));
    }
    if (auto v = softLimit(*text, "Max address space")) {
      out.push_back(family("process_virtual_memory_max_bytes",
                           "Maximum amount of virtual memory available in bytes.",
                           MetricType::kGauge, *v));
    }
  }
  if (auto text = ReadProcFile(self + "net/netstat")) {
    if (auto oct = ipOctets(*text)) {
      out.push_back(family("process_network_receive_bytes_total",
                           "Number of bytes received by the process over the network.",
                           MetricType::kCounter, oct->In));
      out.push_back(family("process_network_transmit_bytes_total",
                           "Number of bytes sent by the process over the network.",
                           MetricType::kCounter, oct->Out));
    }
  }
  return out;
}

}  // namespace support::metrics
