#include "media/mp4/progressive.h"

#include <algorithm>
#include <limits>
#include <set>
#include <string>

#include "media/mp4/box_writer.h"
#include "media/mp4/movie.h"

namespace mp4 {
namespace {

using support::Fail;

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr uint32_t kRateOne = 0x00010000;  // media_rate_integer 1, media_rate_fraction 0

// v in timescale `from` as ticks of timescale `to`, rounded to the nearest.
uint64_t rescale(uint64_t v, uint32_t from, uint32_t to) {
  const auto wide = (static_cast<unsigned __int128>(v) * to + from / 2) / from;
  return wide > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                     : static_cast<uint64_t>(wide);
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct Timing {
  uint64_t MediaDuration = 0;  // sum of the sample durations, track timescale
  uint64_t MovieDuration = 0;  // of the edit list, movie timescale
  std::vector<Edit> Edits;     // durations in movie timescale
  int64_t Shift = 0;           // from decoding times to the presentation timeline, track timescale
};

support::Result<Timing> timingOf(const ProgressiveTrack& t, uint32_t movieTimescale) {
  Timing tm;
  for (const Sample& s : t.Samples) tm.MediaDuration += s.Duration;
  std::vector<Edit> edits = t.Edits;
  if (edits.empty()) {
    if (t.MediaStart < 0) return Fail("negative media start");
    const auto start = static_cast<uint64_t>(t.MediaStart);
    const uint64_t shown = t.MediaDuration            ? *t.MediaDuration
                           : tm.MediaDuration > start ? tm.MediaDuration - start
                                                      : 0;
    if (t.Delay > 0) edits.push_back({t.Delay, -1});
    edits.push_back({shown, t.MediaStart});
  }
  bool shiftSet = false;
  uint64_t before = 0;
  for (const Edit& e : edits) {
    if (e.MediaTime < -1) return Fail("edit with a negative media time");
    if (!shiftSet && e.MediaTime >= 0) {
      tm.Shift = static_cast<int64_t>(before) - e.MediaTime;
      shiftSet = true;
    }
    before += e.Duration;
    const uint64_t d = rescale(e.Duration, t.Config.Timescale, movieTimescale);
    tm.Edits.push_back({d, e.MediaTime});
    tm.MovieDuration += d;
  }
  return tm;
}

// Splits each track into chunks and puts them in presentation time order.
std::vector<Chunk> layChunks(const std::vector<ProgressiveTrack>& tracks,
                             const std::vector<Timing>& timings,
                             std::chrono::milliseconds chunkDuration) {
  struct Keyed {
    int64_t Slot;
    Chunk C;
  };
  std::vector<Keyed> keyed;
  for (uint32_t ti = 0; ti < tracks.size(); ++ti) {
    const ProgressiveTrack& t = tracks[ti];
    // Slot length in track ticks; at least one tick.
    const int64_t slotTicks = std::max<int64_t>(
        1, static_cast<int64_t>(
               rescale(static_cast<uint64_t>(chunkDuration.count()), 1000, t.Config.Timescale)));
    int64_t dts = 0;
    // The track's decoding times on the movie's presentation timeline.
    const int64_t shift = timings[ti].Shift;
    for (uint32_t i = 0; i < t.Samples.size(); ++i) {
      const int64_t slot = floorDiv(dts + shift, slotTicks);
      if (keyed.empty() || keyed.back().C.Track != ti || keyed.back().Slot != slot) {
        keyed.push_back({slot, Chunk{.Track = ti, .FirstSample = i}});
      }
      ++keyed.back().C.SampleCount;
      keyed.back().C.Size += t.Samples[i].Size;
      dts += t.Samples[i].Duration;
    }
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return a.Slot != b.Slot ? a.Slot < b.Slot : a.C.Track < b.C.Track;
  });
  std::vector<Chunk> chunks;
  chunks.reserve(keyed.size());
  for (const Keyed& k : keyed) chunks.push_back(k.C);
  return chunks;
}

// Calls fn(count, value) for each run of samples with the same value of field; returns the
// number of runs. The tables are written from the samples straight away: a list of the runs
// would cost as much as the table for a stream whose every sample differs.
template <typename Field, typename Fn>
uint32_t forRuns(const std::vector<Sample>& samples, Field field, Fn&& fn) {
  uint32_t runs = 0;
  for (size_t i = 0; i < samples.size();) {
    size_t j = i + 1;
    while (j < samples.size() && field(samples[j]) == field(samples[i])) ++j;
    fn(static_cast<uint32_t>(j - i), field(samples[i]));
    ++runs;
    i = j;
  }
  return runs;
}

uint32_t duration(const Sample& s) { return s.Duration; }
int32_t compositionOffset(const Sample& s) { return s.CompositionOffset; }

void writeStts(BoxWriter& w, const std::vector<Sample>& samples) {
  w.OpenFull("stts", 0, 0);
  w.U32(forRuns(samples, duration, [](uint32_t, uint32_t) {}));
  forRuns(samples, duration, [&](uint32_t count, uint32_t delta) {
    w.U32(count);
    w.U32(delta);
  });
  w.Close();
}

void writeCtts(BoxWriter& w, const std::vector<Sample>& samples) {
  bool any = false;
  bool negative = false;
  for (const Sample& s : samples) {
    any = any || s.CompositionOffset != 0;
    negative = negative || s.CompositionOffset < 0;
  }
  if (!any) return;
  w.OpenFull("ctts", negative ? 1 : 0, 0);
  w.U32(forRuns(samples, compositionOffset, [](uint32_t, int32_t) {}));
  forRuns(samples, compositionOffset, [&](uint32_t count, int32_t offset) {
    w.U32(count);
    w.U32(static_cast<uint32_t>(offset));
  });
  w.Close();
}

void writeStss(BoxWriter& w, const std::vector<Sample>& samples) {
  size_t syncs = 0;
  for (const Sample& s : samples) syncs += s.Sync ? 1 : 0;
  if (syncs == samples.size()) return;
  w.OpenFull("stss", 0, 0);
  w.U32(static_cast<uint32_t>(syncs));
  for (size_t i = 0; i < samples.size(); ++i) {
    if (samples[i].Sync) w.U32(static_cast<uint32_t>(i + 1));
  }
  w.Close();
}

void writeStsz(BoxWriter& w, const std::vector<Sample>& samples) {
  w.OpenFull("stsz", 0, 0);
  w.U32(0);  // sample_size: each given
  w.U32(static_cast<uint32_t>(samples.size()));
  for (const Sample& s : samples) w.U32(s.Size);
  w.Close();
}

// stsc and stco/co64 of one track's chunks, numbered from 1 in file order, the offsets counted
// from the first chunk; where the offsets begin in the output goes to offsetsAt.
void writeChunkTables(BoxWriter& w, const std::vector<const Chunk*>& chunks, bool co64,
                      size_t& offsetsAt) {
  std::vector<std::pair<uint32_t, uint32_t>> runs;  // first_chunk, samples_per_chunk
  for (uint32_t i = 0; i < chunks.size(); ++i) {
    if (runs.empty() || runs.back().second != chunks[i]->SampleCount) {
      runs.emplace_back(i + 1, chunks[i]->SampleCount);
    }
  }
  w.OpenFull("stsc", 0, 0);
  w.U32(static_cast<uint32_t>(runs.size()));
  for (auto [first, count] : runs) {
    w.U32(first);
    w.U32(count);
    w.U32(1);  // sample_description_index
  }
  w.Close();
  w.OpenFull(co64 ? "co64" : "stco", 0, 0);
  w.U32(static_cast<uint32_t>(chunks.size()));
  offsetsAt = w.Size();
  for (const Chunk* c : chunks) {
    if (co64) {
      w.U64(c->Offset);
    } else {
      w.U32(static_cast<uint32_t>(c->Offset));
    }
  }
  w.Close();
}

void writeEdits(BoxWriter& w, const Timing& tm) {
  bool v1 = false;
  for (const Edit& e : tm.Edits) {
    v1 = v1 || e.Duration > kU32Max || e.MediaTime > static_cast<int64_t>(kU32Max / 2);
  }
  w.Open("edts");
  w.OpenFull("elst", v1 ? 1 : 0, 0);
  w.U32(static_cast<uint32_t>(tm.Edits.size()));
  for (const Edit& e : tm.Edits) {
    if (v1) {
      w.U64(e.Duration);
      w.U64(static_cast<uint64_t>(e.MediaTime));
    } else {
      w.U32(static_cast<uint32_t>(e.Duration));
      w.U32(static_cast<uint32_t>(e.MediaTime));
    }
    w.U32(kRateOne);
  }
  w.Close();
  w.Close();
}

// Bytes the tables of a track take, at most and about: room for the `moov` to grow into at once,
// so that it never holds two copies for a moment.
size_t tableBytes(const ProgressiveTrack& t, size_t chunks, bool co64) {
  const size_t runs = forRuns(t.Samples, duration, [](uint32_t, uint32_t) {}) +
                      forRuns(t.Samples, compositionOffset, [](uint32_t, int32_t) {});
  size_t syncs = 0;
  for (const Sample& s : t.Samples) syncs += s.Sync ? 1 : 0;
  if (syncs == t.Samples.size()) syncs = 0;
  return 4096 + 4 * (t.Samples.size() + syncs) + 8 * runs + (12 + (co64 ? 8 : 4)) * chunks +
         20 * t.Edits.size();
}

// Appends `moov` to out with chunk offsets counted from the first chunk; where each track's
// offsets begin goes to offsetsAt.
void buildMoov(std::vector<uint8_t>& out, const std::vector<ProgressiveTrack>& tracks,
               const std::vector<Timing>& timings,
               const std::vector<std::vector<const Chunk*>>& chunksByTrack, uint32_t movieTimescale,
               bool co64, std::vector<size_t>& offsetsAt) {
  uint64_t movieDuration = 0;
  uint32_t maxId = 0;
  for (size_t i = 0; i < tracks.size(); ++i) {
    movieDuration = std::max(movieDuration, timings[i].MovieDuration);
    maxId = std::max(maxId, tracks[i].Config.Id);
  }
  offsetsAt.assign(tracks.size(), 0);
  BoxWriter w(out);
  internal::OpenMoov(w, movieTimescale, movieDuration, maxId + 1);
  for (size_t i = 0; i < tracks.size(); ++i) {
    const ProgressiveTrack& t = tracks[i];
    internal::OpenTrak(w, t.Config, timings[i].MovieDuration);
    writeEdits(w, timings[i]);
    internal::OpenMedia(w, t.Config, timings[i].MediaDuration);
    writeStts(w, t.Samples);
    writeCtts(w, t.Samples);
    writeStss(w, t.Samples);
    writeStsz(w, t.Samples);
    writeChunkTables(w, chunksByTrack[i], co64, offsetsAt[i]);
    internal::CloseTrak(w);
  }
  w.Close();
}

support::Status checkTracks(const std::vector<ProgressiveTrack>& tracks) {
  if (tracks.empty()) return Fail("no tracks");
  std::set<uint32_t> ids;
  for (const ProgressiveTrack& t : tracks) {
    ORV_RETURN_IF_ERROR(CheckTrack(t.Config));
    const std::string name = "track " + std::to_string(t.Config.Id);
    if (!ids.insert(t.Config.Id).second) return Fail(name + " twice");
    if (t.Samples.empty()) return Fail(name + " has no samples");
    if (t.Samples.size() > kU32Max) return Fail(name + " has too many samples");
  }
  return {};
}

}  // namespace

support::Result<ProgressiveFile> ProgressiveFile::Make(std::vector<ProgressiveTrack> tracks,
                                                       const ProgressiveOptions& options) {
  ORV_RETURN_IF_ERROR(checkTracks(tracks));
  const uint32_t movieTimescale =
      options.MovieTimescale ? options.MovieTimescale : tracks.front().Config.Timescale;
  std::vector<Timing> timings;
  for (const ProgressiveTrack& t : tracks) {
    auto tm = timingOf(t, movieTimescale);
    if (!tm) return Fail(Wrap("track " + std::to_string(t.Config.Id), tm.error()));
    timings.push_back(*tm);
  }

  ProgressiveFile f;
  f.chunks_ = layChunks(tracks, timings, options.ChunkDuration);
  uint64_t payload = 0;
  std::vector<std::vector<const Chunk*>> chunksByTrack(tracks.size());
  for (Chunk& c : f.chunks_) {
    c.Offset = payload;  // from the first chunk, until the head's size is known
    payload += c.Size;
    chunksByTrack[c.Track].push_back(&c);
  }

  internal::AppendFtyp(f.head_, "isom", 0x200, {"isom", "iso2", "mp41"});
  const size_t ftypSize = f.head_.size();
  const bool largeMdat = payload + 8 > kU32Max;
  const uint64_t mdatHeader = largeMdat ? 16 : 8;
  // The moov's size depends only on whether offsets take 32 or 64 bits, not on their values:
  // it is built once with offsets from the first chunk, which then get the head's size added.
  const uint64_t lastChunk = f.chunks_.empty() ? 0 : f.chunks_.back().Offset;
  bool co64 = ftypSize + mdatHeader + lastChunk > kU32Max;
  std::vector<size_t> offsetsAt;
  uint64_t base = 0;
  for (;;) {
    size_t room = ftypSize + mdatHeader;
    for (size_t i = 0; i < tracks.size(); ++i) {
      room += tableBytes(tracks[i], chunksByTrack[i].size(), co64);
    }
    f.head_.resize(ftypSize);
    f.head_.reserve(room);
    buildMoov(f.head_, tracks, timings, chunksByTrack, movieTimescale, co64, offsetsAt);
    base = f.head_.size() + mdatHeader;
    if (co64 || base + lastChunk <= kU32Max) break;
    co64 = true;
  }
  for (size_t i = 0; i < tracks.size(); ++i) {
    const size_t width = co64 ? 8 : 4;
    for (size_t j = 0; j < chunksByTrack[i].size(); ++j) {
      const uint64_t v = base + chunksByTrack[i][j]->Offset;
      uint8_t* at = f.head_.data() + offsetsAt[i] + j * width;
      for (size_t b = 0; b < width; ++b) at[b] = static_cast<uint8_t>(v >> (8 * (width - 1 - b)));
    }
  }
  BoxWriter w(f.head_);
  if (largeMdat) {
    w.U32(1);  // the size follows in 64 bits
    w.FourCC("mdat");
    w.U64(16 + payload);
  } else {
    w.U32(static_cast<uint32_t>(8 + payload));
    w.FourCC("mdat");
  }
  for (Chunk& c : f.chunks_) c.Offset += base;
  f.size_ = base + payload;
  f.tracks_ = std::move(tracks);
  return f;
}

}  // namespace mp4
