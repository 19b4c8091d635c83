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

// What the layout keeps of a minute between its reads.
struct MinuteFacts {
  int64_t Delta = 0;   // wall clock minus PTS, 90 kHz
  uint64_t First = 0;  // the number of its first video frame among the range's, decoding order
  uint32_t Frames = 0;
  uint32_t AudioFrames = 0;
  int64_t LastKey = -1;  // its last key frame
  int64_t MinWall = 0, MaxWall = 0;
  int64_t FirstDts = 0, LastDts = 0;
};

// A video frame by its number among the range's, and its PTS on the wall clock (90 kHz ticks
// since the epoch).
struct Pick {
  uint64_t Frame;
  int64_t Wall;
};

// A recorded part of the export: its samples and what its sound and its shift need.
struct PartFacts {
  size_t First = 0;  // sample index of its first frame
  size_t End = 0;
  uint32_t FirstMinute = 0, LastMinute = 0;
  int64_t MaxCt = std::numeric_limits<int64_t>::min();  // composition times before the shift
  int64_t MinCt = std::numeric_limits<int64_t>::max();
  bool Lo = false, Hi = false;  // its earliest and latest picture shown, if any
  int64_t LoWall = 0, HiWall = 0, LoCt = 0;
  int64_t Shift = 0;  // added to its times so that it follows the part before
};

// Each frame's PTS on the wall clock, and the time the next picture of its minute replaces it.
void shownTimes(const frames::Index& x, int64_t delta, std::vector<int64_t>& wall,
                std::vector<int64_t>& until) {
  const size_t n = x.Video.size();
  wall.resize(n);
  until.resize(n);
  std::vector<uint32_t> shown(n);
  for (size_t k = 0; k < n; ++k) {
    wall[k] = x.Video[k].Pts + delta;
    shown[k] = static_cast<uint32_t>(k);
  }
  std::sort(shown.begin(), shown.end(), [&](uint32_t a, uint32_t b) { return wall[a] < wall[b]; });
  int64_t step = kDefaultFrame;
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 < n) step = std::clamp<int64_t>(wall[shown[i + 1]] - wall[shown[i]], 1, kGap);
    until[shown[i]] = wall[shown[i]] + step;
  }
}

// Adds sample to the runs: the next frame of the last run's minute extends it.
void addSample(std::vector<Export::Run>& runs, size_t sample, uint32_t minute, size_t frame) {
  if (!runs.empty() && runs.back().Minute == minute &&
      runs.back().FirstFrame + (sample - runs.back().FirstSample) == frame) {
    return;
  }
  runs.push_back({static_cast<uint32_t>(sample), minute, static_cast<uint32_t>(frame)});
}

int64_t mod33(int64_t v) { return ((v % kPtsRange) + kPtsRange) % kPtsRange; }

// Whether a minute continues the one before in one timeline: its first decoding time follows
// the other's last one within kGap on the 33-bit clock of the streams.
std::optional<int64_t> continuation(int64_t lastDts, int64_t firstDts) {
  const int64_t d = mod33(firstDts - lastDts);
  if (d <= 0 || d > kGap) return std::nullopt;
  return d;
}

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
  // The minutes are read one at a time, a few times over, so that what is kept of the range
  // is its sample tables and a few numbers a minute, never every frame index at once.
  const int64_t from = fromMs * 90;
  const int64_t to = toMs * 90;
  std::vector<std::string> paths;
  std::vector<MinuteFacts> facts;
  std::vector<int64_t> wall, until;
  std::optional<Pick> first, last, firstAfter;  // the picture on screen at `from`; the last
  uint64_t frameCount = 0;
  std::vector<uint8_t> audioConfig;  // the first minute's with sound
  for (const Minute& m : ListMinutes(resDir)) {
    if (m.NameMs >= toMs || m.NameMs < fromMs - kLookBackMs) continue;
    auto index = frames::Load(m.Path);
    if (!index || index->Video.empty() || index->Sps.empty()) continue;
    const frames::Index& x = *index;
    MinuteFacts f;
    int64_t firstShown = x.Video.front().Pts;
    for (const auto& v : x.Video) firstShown = std::min(firstShown, v.Pts);
    f.Delta = m.NameMs * 90 - firstShown;
    f.First = frameCount;
    f.Frames = static_cast<uint32_t>(x.Video.size());
    f.AudioFrames = static_cast<uint32_t>(x.Audio.size());
    f.FirstDts = x.Video.front().Dts;
    f.LastDts = x.Video.back().Dts;
    shownTimes(x, f.Delta, wall, until);
    f.MinWall = *std::min_element(wall.begin(), wall.end());
    f.MaxWall = *std::max_element(wall.begin(), wall.end());
    for (uint32_t k = 0; k < f.Frames; ++k) {
      const Pick here{frameCount + k, wall[k]};
      if (wall[k] <= from && from < until[k]) first = here;
      if (wall[k] < to && (!last || wall[k] > last->Wall)) last = here;
      if (wall[k] >= from && wall[k] < to && (!firstAfter || wall[k] < firstAfter->Wall)) {
        firstAfter = here;
      }
      if (x.Video[k].Key) f.LastKey = static_cast<int64_t>(k);
    }
    frameCount += f.Frames;
    if (audioConfig.empty()) audioConfig = x.AudioSpecificConfig;
    paths.push_back(m.Path);
    facts.push_back(f);
  }
  if (!first) first = firstAfter;
  if (!first || !last || last->Wall < first->Wall) return Fail(ErrNothingRecorded());
  const int64_t shownFrom = first->Wall;
  const int64_t shownTo = last->Wall;
  auto load = [&](uint32_t m) -> support::Result<frames::Index> {
    auto x = frames::Load(paths[m]);
    if (!x) return Fail(x.error());
    if (x->Video.size() != facts[m].Frames) return Fail(paths[m] + ": its index changed");
    return x;
  };
  auto minuteOf = [&](uint64_t g) {
    auto it = std::upper_bound(facts.begin(), facts.end(), g,
                               [](uint64_t v, const MinuteFacts& f) { return v < f.First; });
    return static_cast<uint32_t>(it - facts.begin() - 1);
  };

  // In decoding order, the frames from the first shown to the last (begin moved back to the key
  // frame before it): only the minutes at either end are read for it.
  std::optional<uint64_t> begin, end;
  for (uint32_t m = 0; m < facts.size() && !begin; ++m) {
    if (facts[m].MaxWall < shownFrom || facts[m].MinWall > shownTo) continue;
    auto x = load(m);
    if (!x) return Fail(x.error());
    for (uint32_t k = 0; k < facts[m].Frames && !begin; ++k) {
      const int64_t w = x->Video[k].Pts + facts[m].Delta;
      if (w >= shownFrom && w <= shownTo) begin = facts[m].First + k;
    }
    if (!begin) continue;
    // Back to a key frame, in this minute or the ones before.
    int64_t k = static_cast<int64_t>(*begin - facts[m].First);
    while (k > 0 && !x->Video[static_cast<size_t>(k)].Key) --k;
    begin = facts[m].First + static_cast<uint64_t>(k);
    for (uint32_t b = m; k == 0 && !x->Video[0].Key && b-- > 0;) {
      if (facts[b].LastKey >= 0 || b == 0) {
        begin = facts[b].First + static_cast<uint64_t>(std::max<int64_t>(facts[b].LastKey, 0));
        break;
      }
    }
  }
  for (uint32_t m = static_cast<uint32_t>(facts.size()); m-- > 0 && !end;) {
    if (facts[m].MaxWall < shownFrom || facts[m].MinWall > shownTo) continue;
    auto x = load(m);
    if (!x) return Fail(x.error());
    for (uint32_t k = facts[m].Frames; k-- > 0 && !end;) {
      const int64_t w = x->Video[k].Pts + facts[m].Delta;
      if (w >= shownFrom && w <= shownTo) end = facts[m].First + k + 1;
    }
  }
  if (!begin || !end) return Fail(ErrNothingRecorded());

  // Video samples, the recorded parts one after the other; times before the parts are moved
  // apart ("raw"), which the parts' shifts below correct.
  const uint32_t beginMinute = minuteOf(*begin);
  std::vector<Run> videoRuns;
  std::vector<PartFacts> parts(1);
  std::optional<mp4::ProgressiveTrack> video;
  int64_t frame = kDefaultFrame;
  int64_t dts = 0;
  int64_t firstCt = 0, lastCt = 0;
  size_t firstPart = 0, lastPart = 0;
  for (uint32_t m = beginMinute; m < facts.size() && facts[m].First < *end; ++m) {
    auto x = load(m);
    if (!x) return Fail(x.error());
    if (!video) {
      auto avc = mp4::MakeAvcConfig(x->Sps, x->Pps);
      if (!avc) return Fail(support::Wrap("parameter sets", avc.error()));
      video = mp4::ProgressiveTrack{.Config = {.Id = 1, .Timescale = kClock, .Codec = *avc}};
      // The tables' room at once: growing them would hold two copies for a moment.
      video->Samples.reserve(*end - *begin);
    }
    const MinuteFacts& mf = facts[m];
    const uint32_t kFrom = m == beginMinute ? static_cast<uint32_t>(*begin - mf.First) : 0;
    const uint32_t kTo = static_cast<uint32_t>(std::min<uint64_t>(mf.Frames, *end - mf.First));
    for (uint32_t k = kFrom; k < kTo; ++k) {
      const frames::VideoFrame& f = x->Video[k];
      const uint64_t g = mf.First + k;
      std::optional<int64_t> step;
      if (g + 1 < *end) {
        step = k + 1 < mf.Frames ? x->Video[k + 1].Dts - f.Dts
                                 : continuation(mf.LastDts, facts[m + 1].FirstDts);
        if (step && (*step <= 0 || *step > kGap)) step.reset();
      }
      if (step) frame = *step;
      video->Samples.push_back({.Size = f.Size,
                                .Duration = static_cast<uint32_t>(step.value_or(frame)),
                                .CompositionOffset = static_cast<int32_t>(f.Pts - f.Dts),
                                .Sync = f.Key});
      const size_t i = video->Samples.size() - 1;
      const int64_t ct = dts + (f.Pts - f.Dts);
      const int64_t w = f.Pts + mf.Delta;
      dts += video->Samples.back().Duration;
      PartFacts& p = parts.back();
      if (i == p.First) p.FirstMinute = m;
      p.LastMinute = m;
      p.End = i + 1;
      p.MaxCt = std::max(p.MaxCt, ct);
      p.MinCt = std::min(p.MinCt, ct);
      if (w >= shownFrom && w <= shownTo) {
        if (!p.Lo || w < p.LoWall) p.Lo = true, p.LoWall = w, p.LoCt = ct;
        if (!p.Hi || w > p.HiWall) p.Hi = true, p.HiWall = w;
      }
      if (g == first->Frame) firstCt = ct, firstPart = parts.size() - 1;
      if (g == last->Frame) lastCt = ct, lastPart = parts.size() - 1;
      if (!step && g + 1 < *end) parts.push_back({.First = i + 1});
      addSample(videoRuns, i, m, k);
    }
  }
  if (!video || video->Samples.empty()) return Fail(ErrNothingRecorded());

  // A part's pictures are shown after the last of the part before: its last sample lasts until
  // then (a B-frame stream shows its final pictures after its last decoding time).
  for (size_t p = 1; p < parts.size(); ++p) {
    parts[p].Shift = parts[p - 1].Shift;
    const int64_t shownEnd = parts[p - 1].MaxCt + parts[p - 1].Shift + frame;
    const int64_t shownStart = parts[p].MinCt + parts[p].Shift;
    if (shownStart >= shownEnd) continue;
    const int64_t add = shownEnd - shownStart;
    video->Samples[parts[p].First - 1].Duration += static_cast<uint32_t>(add);
    parts[p].Shift += add;
  }

  const int64_t mediaStart = firstCt + parts[firstPart].Shift;
  const int64_t mediaEnd = lastCt + parts[lastPart].Shift + frame;
  video->MediaStart = mediaStart;
  video->MediaDuration = static_cast<uint64_t>(std::max<int64_t>(mediaEnd - mediaStart, 1));
  std::vector<mp4::ProgressiveTrack> tracks;
  tracks.push_back(std::move(*video));

  // Sound: per part, the frames that fall within the part's shown pictures, placed at the
  // movie time of their wall-clock time.
  std::optional<mp4::AacConfig> aac;
  if (!audioConfig.empty()) {
    if (auto c = mp4::MakeAacConfig(audioConfig)) aac = *c;
  }
  std::vector<Run> audioRuns;
  if (aac) {
    const int64_t rate = aac->SampleRate;
    const int64_t frame90 = kAacFrame * kClock / rate;
    mp4::ProgressiveTrack audio{
        .Config = {.Id = 2, .Timescale = static_cast<uint32_t>(rate), .Codec = *aac}};
    int64_t cursor = 0;  // movie time the edits reach, audio ticks
    size_t most = 0;
    for (const PartFacts& p : parts) {
      for (uint32_t m = p.FirstMinute; p.Lo && m <= p.LastMinute; ++m) most += facts[m].AudioFrames;
    }
    audio.Samples.reserve(most);
    for (const PartFacts& p : parts) {
      if (!p.Lo) continue;
      const int64_t wallFrom = p.LoWall;
      const int64_t wallTo = p.HiWall + frame;
      const int64_t movieFrom = p.LoCt + p.Shift - mediaStart;
      for (uint32_t m = p.FirstMinute; m <= p.LastMinute; ++m) {
        auto x = load(m);
        if (!x) return Fail(x.error());
        for (size_t k = 0; k < x->Audio.size(); ++k) {
          const int64_t w = x->Audio[k].Pts + facts[m].Delta;
          if (w < wallFrom || w + frame90 > wallTo + frame90 / 2) continue;
          const int64_t at = (movieFrom + w - wallFrom) * rate / kClock;  // audio ticks
          if (at + kAacFrame / 2 < cursor) continue;                      // overlaps what is placed
          if (audio.Samples.empty() || at > cursor + kAacFrame / 2) {     // a new run
            if (at > cursor) audio.Edits.push_back({static_cast<uint64_t>(at - cursor), -1});
            cursor = std::max(cursor, at);
            audio.Edits.push_back({0, static_cast<int64_t>(audio.Samples.size()) * kAacFrame});
          }
          audio.Samples.push_back({.Size = x->Audio[k].Size, .Duration = kAacFrame});
          addSample(audioRuns, audio.Samples.size() - 1, m, k);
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
