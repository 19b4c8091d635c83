// The index of a resolution directory (.index.gz) and the numbering rules it replays.
//
// The index is gzip text (RFC 1952), members appended one per change, so that a change costs its
// own lines; it is written whole again now and then. Lines are tab-separated:
//   #orv-index  1  first=N  discontinuities=M  [lines=K]   a whole index follows: the sequence
//                              number of its first entry, the discontinuity tags before it, and
//                              how many lines it has (older files lack this field)
//   E  name  duration  bytes  peak  frames  codecs  discontinuity  [frame-rate]   one entry
//   R  name                    the entry left the list
//   D  n                       tags before the first entry (written by older versions)
//   N  name                    a segment file that gave no picture
//
// Numbering (RFC 8216 §6.2.2) is a pure function of the entries and their history: entry i of
// the list has sequence number First + i and discontinuity sequence number
// DiscontinuitiesBefore + (tags of entries 0..i). Removing the first entry advances First by one
// and DiscontinuitiesBefore by its tag; removing one further in puts a tag on the entry after it
// (the two around it no longer follow each other). The same rules run when the list changes and
// when the index is read back, so a restart numbers every entry as before.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "camcore/core/gen/stream_facts.h"

namespace camcore::gen {

// Bounds of the values read back: a damaged or hostile file must not steer a playlist.
inline constexpr double kMaxDuration = 24 * 3600.0;
inline constexpr uint64_t kMaxBytes = uint64_t{1} << 48;
inline constexpr uint64_t kMaxFrames = uint64_t{1} << 32;
inline constexpr double kMaxFrameRate = 1000;
inline constexpr uint64_t kMaxSequence = uint64_t{1} << 62;

// The file number of a name "<time>_<date>_videoFragment_<n>.<ext>": the digits after the last
// underscore, up to the extension; nothing when they are not a number.
std::optional<int64_t> FileNumber(std::string_view name);

// Whether the facts are within the bounds above (a duration finite and positive).
bool FactsInRange(const StreamFacts& f);

struct Numbering {
  bool Known = false;  // First is set (by the index, or by the first entry ever listed)
  uint64_t First = 0;
  uint64_t DiscontinuitiesBefore = 0;
};

struct IndexEntry {
  std::string Name;
  int64_t Number = 0;
  StreamFacts Facts;
  bool Discontinuity = false;
};

// The list rules, for any list of entries with Number and Discontinuity (the index read back and
// the archive's kept list share them).
template <typename List>
void AppendEntry(List& list, Numbering& n, typename List::value_type e) {
  if (!n.Known) {
    n.First = e.Number > 0 ? static_cast<uint64_t>(e.Number) : 0;
    n.Known = true;
  }
  // A new writer session restarts its timestamps (RFC 8216 §6.2.1).
  if (!list.empty() && list.back().Number + 1 != e.Number) e.Discontinuity = true;
  list.push_back(std::move(e));
}

template <typename List>
void RemoveEntry(List& list, Numbering& n, size_t i) {
  if (i >= list.size()) return;
  if (i == 0) {
    ++n.First;
    n.DiscontinuitiesBefore += list.front().Discontinuity;
  } else if (i + 1 < list.size()) {
    list[i + 1].Discontinuity = true;
  }
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
}

struct IndexState {
  Numbering Numbers;
  std::deque<IndexEntry> Entries;  // in list order
  std::set<std::string> NoPicture;
  size_t AppendedLines = 0;  // lines after the last whole index
  // Entries whose numbers were out of range or did not parse: listed in Entries in their place
  // with empty facts (a duration of 0), to be measured again.
  std::vector<std::string> Damaged;
};

// Replays the text of an index. Never fails: lines that do not parse are left out.
IndexState ParseIndex(std::string_view text);

// Lines of the index.
std::string IndexHeader(const Numbering& n, size_t lines);
std::string EntryLine(const IndexEntry& e);
std::string RemovedLine(std::string_view name);
std::string NoPictureLine(std::string_view name);
// A name the index can hold on one line of tab-separated fields.
bool Indexable(std::string_view name);

// One gzip member holding text; members appended to a file read back as one stream.
std::string GzipMember(std::string_view text);
// The text of every member; what follows a damaged member is lost (appends cut by a power loss),
// and so is output past limit bytes.
std::string GunzipMembers(std::string_view data, size_t limit = size_t{1} << 30);

// The durations an older media playlist gives its entries ("./<escaped name>" URIs), by name;
// durations out of range are left out.
std::vector<std::pair<std::string, double>> ParseListedDurations(std::string_view playlist);

// The PROGRAM-ID of each variant of a master playlist, by the variant's URI line.
std::vector<std::pair<std::string, uint32_t>> ParseProgramIds(std::string_view master);

}  // namespace camcore::gen
