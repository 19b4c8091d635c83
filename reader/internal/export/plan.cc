#include "reader/internal/export/plan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>

#include "camcore/core/gen/M3U8_Gen.h"
#include "reader/internal/export/times.h"
#include "reader/internal/frames/frames.h"
#include "support/log/logger.h"

namespace reader::exporter {
namespace {

using support::Fail;

constexpr int64_t kClock = 90000;
constexpr int64_t kPtsRange = int64_t{1} << 33;
constexpr int64_t kDefaultFrame = 3600;
constexpr uint32_t kAacFrame = 1024;
// Minutes whose names lie this far before `from` may still hold frames of the range.
constexpr int64_t kLookBackMs = 150'000;
constexpr size_t kOpenFiles = 4;

// A video frame of the range, with its minute's wall-clock offset.
struct Frame {
  uint32_t Minute;
  const frames::VideoFrame* F;
  int64_t Wall;   // PTS on the wall clock, 90 kHz ticks since the epoch
  int64_t Until;  // the wall clock time the next picture of its minute replaces it
};

struct AudioPick {
  uint32_t Minute;
  const frames::AudioFrame* F;
  int64_t Wall;
};

// Adds sample to the runs: the next frame of the last run's minute extends it.
void addSample(std::vector<Export::Run>& runs, size_t sample, uint32_t minute, size_t frame) {
  if (!runs.empty() && runs.back().Minute == minute &&
      runs.back().FirstFrame + (sample - runs.back().FirstSample) == frame) {
    return;
  }
  runs.push_back({static_cast<uint32_t>(sample), minute, static_cast<uint32_t>(frame)});
}

int64_t mod33(int64_t v) { return ((v % kPtsRange) + kPtsRange) % kPtsRange; }

// Whether b continues a in one timeline: its first decoding time follows a's last one within
// kGap on the 33-bit clock of the streams.
std::optional<int64_t> continuation(const frames::Index& a, const frames::Index& b) {
  const int64_t d = mod33(b.Video.front().Dts - a.Video.back().Dts);
  if (d <= 0 || d > kGap) return std::nullopt;
  return d;
}

struct Part {
  size_t First;  // sample index of its first frame
  size_t End;
};

}  // namespace

const support::Error& ErrNothingRecorded() {
  static const support::Error e("nothing recorded in the range");
  return e;
}

std::vector<Minute> ListMinutes(const std::string& resDir) {
  std::vector<Minute> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(resDir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".ts") || !it->is_regular_file(ec)) continue;
    auto t = NameTime(name);
    if (!t) continue;
    out.push_back(
        {it->path().string(), *t, camcore::gen::getNumber(name, support::log::Discard())});
  }
  std::sort(out.begin(), out.end(), [](const Minute& a, const Minute& b) {
    return std::tie(a.NameMs, a.Number) < std::tie(b.NameMs, b.Number);
  });
  return out;
}

support::Result<std::unique_ptr<Export>> Export::Make(const std::string& resDir, int64_t fromMs,
                                                      int64_t toMs) {
  std::vector<std::string> paths;
  std::vector<frames::Index> indexes;
  std::vector<int64_t> deltas;  // wall clock minus PTS, per minute
  for (const Minute& m : ListMinutes(resDir)) {
    if (m.NameMs >= toMs || m.NameMs < fromMs - kLookBackMs) continue;
    auto index = frames::Load(m.Path);
    if (!index || index->Video.empty() || index->Sps.empty()) continue;
    int64_t firstShown = index->Video.front().Pts;
    for (const auto& f : index->Video) firstShown = std::min(firstShown, f.Pts);
    paths.push_back(m.Path);
    deltas.push_back(m.NameMs * 90 - firstShown);
    indexes.push_back(std::move(*index));
  }
  const int64_t from = fromMs * 90;
  const int64_t to = toMs * 90;

  std::vector<Frame> all;
  for (uint32_t m = 0; m < indexes.size(); ++m) {
    const size_t at = all.size();
    for (const auto& f : indexes[m].Video) all.push_back({m, &f, f.Pts + deltas[m], 0});
    std::vector<Frame*> shown;
    for (size_t i = at; i < all.size(); ++i) shown.push_back(&all[i]);
    std::sort(shown.begin(), shown.end(), [](auto* a, auto* b) { return a->Wall < b->Wall; });
    int64_t step = kDefaultFrame;
    for (size_t i = 0; i < shown.size(); ++i) {
      if (i + 1 < shown.size())
        step = std::clamp<int64_t>(shown[i + 1]->Wall - shown[i]->Wall, 1, kGap);
      shown[i]->Until = shown[i]->Wall + step;
    }
  }
  // The picture on screen at `from`, and the last shown before `to`.
  std::optional<size_t> first, last;
  for (size_t i = 0; i < all.size(); ++i) {
    const int64_t w = all[i].Wall;
    if (w <= from && from < all[i].Until) first = i;
    if (w < to && (!last || w > all[*last].Wall)) last = i;
  }
  if (!first) {
    for (size_t i = 0; i < all.size(); ++i) {
      const int64_t w = all[i].Wall;
      if (w >= from && w < to && (!first || w < all[*first].Wall)) first = i;
    }
  }
  if (!first || !last || all[*last].Wall < all[*first].Wall) return Fail(ErrNothingRecorded());
  const int64_t shownFrom = all[*first].Wall;
  const int64_t shownTo = all[*last].Wall;
  size_t begin = SIZE_MAX, end = 0;  // in decoding order, over the frames shown
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].Wall < shownFrom || all[i].Wall > shownTo) continue;
    begin = std::min(begin, i);
    end = i + 1;
  }
  while (begin > 0 && !all[begin].F->Key) --begin;

  // Video samples, the recorded parts one after the other.
  const frames::Index& head = indexes[all[begin].Minute];
  auto avc = mp4::MakeAvcConfig(head.Sps, head.Pps);
  if (!avc) return Fail(support::Wrap("parameter sets", avc.error()));
  mp4::ProgressiveTrack video{.Config = {.Id = 1, .Timescale = kClock, .Codec = *avc}};
  std::vector<Run> videoRuns;
  std::vector<Part> parts = {{0, 0}};
  std::vector<int64_t> mediaDts;  // per sample
  int64_t frame = kDefaultFrame;
  int64_t dts = 0;
  for (size_t i = begin; i < end; ++i) {
    const Frame& f = all[i];
    std::optional<int64_t> step;
    if (i + 1 < end) {
      const Frame& n = all[i + 1];
      if (n.Minute == f.Minute) {
        step = n.F->Dts - f.F->Dts;
      } else if (n.F == &indexes[n.Minute].Video.front() &&
                 f.F == &indexes[f.Minute].Video.back()) {
        step = continuation(indexes[f.Minute], indexes[n.Minute]);
      }
      if (step && (*step <= 0 || *step > kGap)) step.reset();
    }
    if (step) frame = *step;
    video.Samples.push_back({.Size = f.F->Size,
                             .Duration = static_cast<uint32_t>(step.value_or(frame)),
                             .CompositionOffset = static_cast<int32_t>(f.F->Pts - f.F->Dts),
                             .Sync = f.F->Key});
    mediaDts.push_back(dts);
    dts += video.Samples.back().Duration;
    parts.back().End = video.Samples.size();
    if (!step && i + 1 < end) parts.push_back({video.Samples.size(), video.Samples.size()});
    addSample(videoRuns, video.Samples.size() - 1, f.Minute,
              static_cast<size_t>(f.F - indexes[f.Minute].Video.data()));
  }

  auto ct = [&](size_t i) {
    const Frame& f = all[begin + i];
    return mediaDts[i] + (f.F->Pts - f.F->Dts);
  };
  // A part's pictures are shown after the last of the part before: its last sample lasts until
  // then (a B-frame stream shows its final pictures after its last decoding time).
  for (size_t p = 1; p < parts.size(); ++p) {
    int64_t shownEnd = std::numeric_limits<int64_t>::min();
    for (size_t i = parts[p - 1].First; i < parts[p - 1].End; ++i) {
      shownEnd = std::max(shownEnd, ct(i) + frame);
    }
    int64_t shownStart = std::numeric_limits<int64_t>::max();
    for (size_t i = parts[p].First; i < parts[p].End; ++i) shownStart = std::min(shownStart, ct(i));
    if (shownStart >= shownEnd) continue;
    const int64_t add = shownEnd - shownStart;
    video.Samples[parts[p].First - 1].Duration += static_cast<uint32_t>(add);
    for (size_t i = parts[p].First; i < mediaDts.size(); ++i) mediaDts[i] += add;
  }

  const int64_t mediaStart = ct(*first - begin);
  const int64_t mediaEnd = ct(*last - begin) + frame;
  video.MediaStart = mediaStart;
  video.MediaDuration = static_cast<uint64_t>(std::max<int64_t>(mediaEnd - mediaStart, 1));
  std::vector<mp4::ProgressiveTrack> tracks{std::move(video)};

  // Sound: per part, the frames that fall within the part's shown pictures, placed at the
  // movie time of their wall-clock time.
  std::optional<mp4::AacConfig> aac;
  for (const auto& x : indexes) {
    if (!x.AudioSpecificConfig.empty()) {
      if (auto c = mp4::MakeAacConfig(x.AudioSpecificConfig)) aac = *c;
      break;
    }
  }
  std::vector<Run> audioRuns;
  if (aac) {
    const int64_t rate = aac->SampleRate;
    const int64_t frame90 = kAacFrame * kClock / rate;
    mp4::ProgressiveTrack audio{
        .Config = {.Id = 2, .Timescale = static_cast<uint32_t>(rate), .Codec = *aac}};
    int64_t cursor = 0;  // movie time the edits reach, audio ticks
    for (const Part& p : parts) {
      // The part's earliest and latest shown pictures, on the wall clock and in the movie.
      std::optional<size_t> lo, hi;
      for (size_t i = p.First; i < p.End; ++i) {
        const int64_t w = all[begin + i].Wall;
        if (w < shownFrom || w > shownTo) continue;
        if (!lo || w < all[begin + *lo].Wall) lo = i;
        if (!hi || w > all[begin + *hi].Wall) hi = i;
      }
      if (!lo) continue;
      const int64_t wallFrom = all[begin + *lo].Wall;
      const int64_t wallTo = all[begin + *hi].Wall + frame;
      const int64_t movieFrom = ct(*lo) - mediaStart;
      std::vector<uint32_t> minutes;
      for (size_t i = p.First; i < p.End; ++i) {
        if (minutes.empty() || minutes.back() != all[begin + i].Minute) {
          minutes.push_back(all[begin + i].Minute);
        }
      }
      for (uint32_t m : minutes) {
        for (const auto& a : indexes[m].Audio) {
          const int64_t w = a.Pts + deltas[m];
          if (w < wallFrom || w + frame90 > wallTo + frame90 / 2) continue;
          const int64_t at = (movieFrom + w - wallFrom) * rate / kClock;  // audio ticks
          if (at + kAacFrame / 2 < cursor) continue;                      // overlaps what is placed
          if (audio.Samples.empty() || at > cursor + kAacFrame / 2) {     // a new run
            if (at > cursor) audio.Edits.push_back({static_cast<uint64_t>(at - cursor), -1});
            cursor = std::max(cursor, at);
            audio.Edits.push_back({0, static_cast<int64_t>(audio.Samples.size()) * kAacFrame});
          }
          audio.Samples.push_back({.Size = a.Size, .Duration = kAacFrame});
          addSample(audioRuns, audio.Samples.size() - 1, m,
                    static_cast<size_t>(&a - indexes[m].Audio.data()));
          cursor += kAacFrame;
          audio.Edits.back().Duration += kAacFrame;
        }
      }
    }
    if (!audio.Samples.empty()) tracks.push_back(std::move(audio));
  }

  auto file = mp4::ProgressiveFile::Make(std::move(tracks));
  if (!file) return Fail(file.error());
  file->ReleaseSamples();
  return std::unique_ptr<Export>(
      new Export(std::move(*file), std::move(paths), std::move(videoRuns), std::move(audioRuns)));
}

support::Result<const frames::Index*> Export::index(uint32_t minute) {
  if (auto it = indexes_.find(minute); it != indexes_.end()) return &it->second;
  auto x = frames::Load(paths_[minute]);
  if (!x) return support::Fail(x.error());
  if (indexes_.size() >= kOpenFiles) indexes_.erase(indexes_.begin());
  return &indexes_.emplace(minute, std::move(*x)).first->second;
}

support::Status Export::fill(size_t chunk) {
  const mp4::Chunk& c = file_.Chunks()[chunk];
  const auto& runs = runs_[c.Track];
  const bool video = c.Track == 0;
  // Where sample i lies: its minute and its frame there.
  struct Place {
    uint32_t Minute;
    uint64_t Offset;
    uint32_t Span;
    const frames::VideoFrame* V;
    const frames::AudioFrame* A;
  };
  auto place = [&](uint32_t i) -> support::Result<Place> {
    auto r = std::upper_bound(runs.begin(), runs.end(), i,
                              [](uint32_t s, const Run& run) { return s < run.FirstSample; });
    if (r == runs.begin()) return Fail("sample without a place");
    --r;
    auto x = index(r->Minute);
    if (!x) return Fail(x.error());
    const size_t k = r->FirstFrame + (i - r->FirstSample);
    if (video && k < (*x)->Video.size()) {
      const auto& f = (*x)->Video[k];
      return Place{r->Minute, f.Offset, f.Span, &f, nullptr};
    }
    if (!video && k < (*x)->Audio.size()) {
      const auto& f = (*x)->Audio[k];
      return Place{r->Minute, f.Offset, f.Span, nullptr, &f};
    }
    return Fail(paths_[r->Minute] + ": its index changed since the export was laid out");
  };
  buf_.clear();
  const uint32_t end = c.FirstSample + c.SampleCount;
  for (uint32_t i = c.FirstSample; i < end;) {
    // One read for the run of samples that lie in one file.
    std::vector<Place> group;
    for (uint32_t j = i; j < end; ++j) {
      auto p = place(j);
      if (!p) return Fail(p.error());
      if (!group.empty() && p->Minute != group.front().Minute) break;
      group.push_back(*p);
    }
    uint64_t lo = UINT64_MAX, hi = 0;
    for (const Place& p : group) {
      lo = std::min(lo, p.Offset);
      hi = std::max(hi, p.Offset + p.Span);
    }
    const uint32_t minute = group.front().Minute;
    auto it = open_.find(minute);
    if (it == open_.end()) {
      if (open_.size() >= kOpenFiles) open_.erase(open_.begin());
      support::UniqueFd fd(::open(paths_[minute].c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd) return Fail(support::SysError("open", paths_[minute], errno));
      it = open_.emplace(minute, std::move(fd)).first;
    }
    scratch_.resize(hi - lo);
    for (size_t got = 0; got < scratch_.size();) {
      const ssize_t n = ::pread(it->second.get(), scratch_.data() + got, scratch_.size() - got,
                                static_cast<off_t>(lo + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fail(support::SysError("read", paths_[minute], n < 0 ? errno : EIO));
      got += static_cast<size_t>(n);
    }
    for (const Place& p : group) {
      const auto span = std::span(scratch_).subspan(p.Offset - lo, p.Span);
      auto st =
          video ? frames::VideoSample(span, *p.V, buf_) : frames::AudioSample(span, *p.A, buf_);
      if (!st) return Fail(support::Wrap(paths_[minute], st.error()));
    }
    i += static_cast<uint32_t>(group.size());
  }
  if (buf_.size() != c.Size) return Fail("chunk of the wrong size");
  cached_ = chunk;
  return {};
}

support::Result<size_t> Export::Read(uint64_t offset, std::span<uint8_t> out) {
  const auto head = file_.Head();
  if (offset < head.size()) {
    const size_t n = std::min<uint64_t>(out.size(), head.size() - offset);
    std::memcpy(out.data(), head.data() + offset, n);
    return n;
  }
  if (offset >= Size() || out.empty()) return size_t{0};
  const auto chunks = file_.Chunks();
  auto it = std::upper_bound(chunks.begin(), chunks.end(), offset,
                             [](uint64_t o, const mp4::Chunk& c) { return o < c.Offset; });
  const auto index = static_cast<size_t>(it - chunks.begin()) - 1;
  if (cached_ != index) {
    cached_ = SIZE_MAX;
    ORV_RETURN_IF_ERROR(fill(index));
  }
  const uint64_t at = offset - chunks[index].Offset;
  const size_t n = std::min<uint64_t>(out.size(), buf_.size() - at);
  std::memcpy(out.data(), buf_.data() + at, n);
  return n;
}

}  // namespace reader::exporter
