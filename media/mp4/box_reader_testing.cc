/*
 * Parses a buffer of ISO BMFF boxes into a tree and expands the sample and edit tables that tests
 * look at. ReadBoxes recurses through the container types, FindAll walks the tree by a path of
 * types, and the table readers run a Cursor over the bodies found. Bodies are views into the
 * caller's buffer and found boxes are pointers into the tree, so buffer and tree must outlive
 * their use.
 */
#include "media/mp4/box_reader_testing.h"

#include <set>
#include <string>

namespace mp4::test {
namespace {

// Bytes between a container's header and its first child.
std::optional<size_t> childrenAt(std::string_view type) {
  static const std::set<std::string_view> plain = {"moov", "trak", "mdia", "minf", "stbl",
                                                   "dinf", "mvex", "moof", "traf", "edts"};
  if (plain.contains(type)) return 0;
  if (type == "stsd" || type == "dref") return 8;   // version, flags, entry_count
  if (type == "avc1" || type == "hvc1") return 78;  // VisualSampleEntry fields
  if (type == "mp4a") return 28;                    // AudioSampleEntry fields
  return std::nullopt;
}

// base is the position of data in the whole buffer, which keeps offsets and error messages
// absolute at any depth.
bool readInto(Box& parent, std::span<const uint8_t> data, uint64_t base, std::string& error) {
  size_t pos = 0;
  while (pos < data.size()) {
    if (data.size() - pos < 8) {
      error = "truncated box header at " + std::to_string(base + pos);
      return false;
    }
    Cursor c(data.subspan(pos));
    Box b;
    b.Offset = base + pos;
    b.Size = c.U32();
    b.Type = std::string(reinterpret_cast<const char*>(data.data() + pos + 4), 4);
    c.Skip(4);
    size_t header = 8;
    // A size of 1 means that a 64-bit size follows the type, which the cursor has just stepped
    // over; 0 means that the box runs to the end of the enclosing data.
    if (b.Size == 1) {
      b.Size = c.U64();
      header = 16;
    } else if (b.Size == 0) {
      b.Size = data.size() - pos;
    }
    // A size below the header, such as 4, would make the body length wrap below. The second test
    // catches a 16-byte header that the data cuts short.
    if (b.Size < header || data.size() - pos < header) {
      error = "box " + b.Type + " of size " + std::to_string(b.Size);
      return false;
    }
    const size_t avail = std::min<uint64_t>(b.Size, data.size() - pos);
    b.Body = data.subspan(pos + header, avail - header);
    // A container cut off by the end of the data is kept without children, because the cut may
    // fall inside a child's header, which would be an error.
    if (auto skip = childrenAt(b.Type); skip && avail == b.Size) {
      if (b.Body.size() < *skip) {
        error = "box " + b.Type + " too short";
        return false;
      }
      if (!readInto(b, b.Body.subspan(*skip), b.Offset + header + *skip, error)) return false;
    }
    parent.Children.push_back(std::move(b));
    pos += avail;
  }
  return true;
}

void findAll(const Box& b, std::string_view path, std::vector<const Box*>& out) {
  const size_t slash = path.find('/');
  const std::string_view head = path.substr(0, slash);
  for (const Box& c : b.Children) {
    if (c.Type != head) continue;
    if (slash == std::string_view::npos) {
      out.push_back(&c);
    } else {
      findAll(c, path.substr(slash + 1), out);
    }
  }
}

}  // namespace

const Box* Box::Find(std::string_view path) const {
  auto all = FindAll(path);
  // Takes the first full match in file order: a first trak that lacks the rest of the path is
  // passed over for a later one.
  return all.empty() ? nullptr : all.front();
}

std::vector<const Box*> Box::FindAll(std::string_view path) const {
  std::vector<const Box*> out;
  findAll(*this, path, out);
  return out;
}

Tree ReadBoxes(std::span<const uint8_t> data) {
  Tree t;
  if (!readInto(t.Root, data, 0, t.Error)) t.Root.Children.clear();
  return t;
}

uint64_t Cursor::Read(int bytes) {
  uint64_t v = 0;
  // The position moves on past the end, which is what Overrun detects. With only 01 02 left,
  // Read(4) gives 0x01020000.
  for (int i = 0; i < bytes; ++i, ++pos_) {
    v = (v << 8) | (pos_ < data_.size() ? data_[pos_] : 0);
  }
  return v;
}

std::span<const uint8_t> Cursor::Bytes(size_t n) {
  const size_t start = std::min(pos_, data_.size());
  pos_ += n;
  return data_.subspan(start, std::min(n, data_.size() - start));
}

SampleTables ReadSampleTables(const Box& stbl) {
  SampleTables t;
  if (const Box* b = stbl.Find("stts")) {
    Cursor c(b->Body);
    c.Full();
    // Each run is expanded, so count 3 with delta 1024 adds 1024 three times. Overrun ends the
    // loop when the entry count promises more than the body holds.
    for (uint32_t n = c.U32(); n > 0 && !c.Overrun(); --n) {
      uint32_t count = c.U32();
      uint32_t delta = c.U32();
      t.Durations.insert(t.Durations.end(), count, delta);
    }
  }
  if (const Box* b = stbl.Find("ctts")) {
    Cursor c(b->Body);
    c.Full();
    for (uint32_t n = c.U32(); n > 0 && !c.Overrun(); --n) {
      uint32_t count = c.U32();
      auto offset = static_cast<int32_t>(c.U32());
      t.CompositionOffsets.insert(t.CompositionOffsets.end(), count, offset);
    }
  }
  if (const Box* b = stbl.Find("stss")) {
    Cursor c(b->Body);
    c.Full();
    for (uint32_t n = c.U32(); n > 0 && !c.Overrun(); --n) t.SyncSamples.push_back(c.U32());
  }
  if (const Box* b = stbl.Find("stsz")) {
    Cursor c(b->Body);
    c.Full();
    uint32_t fixed = c.U32();
    uint32_t n = c.U32();
    // A nonzero fixed size applies to all samples and no table follows, so nothing more is read.
    for (uint32_t i = 0; i < n && !c.Overrun(); ++i) t.Sizes.push_back(fixed ? fixed : c.U32());
  }
  const Box* co = stbl.Find("stco");
  if (co == nullptr) {
    co = stbl.Find("co64");
    t.Co64 = co != nullptr;
  }
  if (co != nullptr) {
    Cursor c(co->Body);
    c.Full();
    for (uint32_t n = c.U32(); n > 0 && !c.Overrun(); --n) {
      t.ChunkOffsets.push_back(t.Co64 ? c.U64() : c.U32());
    }
  }
  if (const Box* b = stbl.Find("stsc")) {
    Cursor c(b->Body);
    c.Full();
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    for (uint32_t n = c.U32(); n > 0 && !c.Overrun(); --n) {
      uint32_t first = c.U32();
      uint32_t count = c.U32();
      c.U32();
      runs.emplace_back(first, count);
    }
    // Chunks are numbered from 1, and a run holds until the next one's first chunk: runs (1, 5)
    // and (3, 2) over four chunks give 5, 5, 2, 2. The chunk count comes from ChunkOffsets, which
    // must be filled before this.
    for (size_t chunk = 1, r = 0; chunk <= t.ChunkOffsets.size(); ++chunk) {
      while (r + 1 < runs.size() && runs[r + 1].first <= chunk) ++r;
      t.SamplesPerChunk.push_back(runs.empty() ? 0 : runs[r].second);
    }
  }
  return t;
}

std::vector<EditEntry> ReadEdits(const Box& trak) {
  std::vector<EditEntry> out;
  const Box* b = trak.Find("edts/elst");
  if (b == nullptr) return out;
  Cursor c(b->Body);
  const uint8_t version = c.Full().first;
  for (uint32_t n = c.U32(); n > 0 && !c.Overrun(); --n) {
    EditEntry e{};
    if (version == 1) {
      e.Duration = c.U64();
      e.MediaTime = static_cast<int64_t>(c.U64());
    } else {
      e.Duration = c.U32();
      // The cast to int32_t before widening keeps a 32-bit -1, which marks an empty edit, as -1.
      e.MediaTime = static_cast<int32_t>(c.U32());
    }
    c.U32();
    out.push_back(e);
  }
  return out;
}

std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Track VideoTrack() {
  auto avc = MakeAvcConfig(FromHex("674d400deca0a0fd80880000030008000003019078a14cb0"),
                           FromHex("68ebe3cb22c0"));
  return {.Id = 1, .Timescale = 90000, .Codec = *avc};
}

Track AudioTrack() {
  return {.Id = 2, .Timescale = 48000, .Codec = *MakeAacConfig(std::vector<uint8_t>{0x11, 0x88})};
}

}  // namespace mp4::test
