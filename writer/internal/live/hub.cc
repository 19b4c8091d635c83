/*
 * Turns access units into MP4 fragments and queues them to viewers. Video refreshes the
 * initialisation segment, puts the unit on the hub's timeline and publishes it; Audio borrows the
 * offset that the first picture set. publish updates the recent byte count and the held fragments
 * before it delivers, because the queue limit is taken from that count. One mutex covers this
 * state: the public methods that touch it take the lock, and the private helpers expect it held.
 */
#include "writer/internal/live/hub.h"

#include <algorithm>

#include "media/h264/nalu.h"
#include "media/h264/random_access.h"
#include "media/mp4/fragmented.h"
#include "media/mp4/track.h"

namespace writer::live {
namespace {

using support::http::Chunk;
using support::http::PushStream;

constexpr uint32_t kTrackId = 1;
constexpr uint32_t kAudioTrackId = 2;
constexpr int64_t kTicksPerSecond = 90000;

std::span<const char> chars(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A chunk of bytes another owner keeps alive.
Chunk slice(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes) {
  return {std::move(owner), chars(bytes)};
}

}  // namespace

Hub::Hub(HubConfig cfg) : cfg_(std::move(cfg)), sps_(cfg_.Sps), pps_(cfg_.Pps) {}

// Viewers hold their streams by shared pointer, so the streams can outlive the hub and have to be
// ended here if the session didn't do it.
Hub::~Hub() { End(); }

void Hub::takeParameterSets(const rtp::Unit& nalus) {
  bool changed = false;
  for (const auto& nal : nalus) {
    std::vector<uint8_t>* set = nullptr;
    if (h264::IsType(nal, h264::NaluType::kSps)) set = &sps_;
    if (h264::IsType(nal, h264::NaluType::kPps)) set = &pps_;
    if (set && *set != nal) {
      *set = nal;
      changed = true;
    }
  }
  // A repeat of the same sets changes nothing, so viewers aren't sent the segment again.
  if (init_ && !changed) return;
  if (sps_.empty() || pps_.empty()) return;
  auto avc = mp4::MakeAvcConfig(sps_, pps_);
  if (!avc) return;
  std::vector<mp4::Track> tracks(1);
  tracks[0].Id = kTrackId;
  tracks[0].Timescale = kTicksPerSecond;
  tracks[0].Codec = *avc;
  if (!cfg_.AacConfig.empty()) {
    auto aac = mp4::MakeAacConfig(cfg_.AacConfig);
    if (aac) {
      mp4::Track audio;
      audio.Id = kAudioTrackId;
      audio.Timescale = cfg_.AudioRate;
      audio.Codec = *aac;
      tracks.push_back(audio);
    }
  }
  auto init = mp4::InitSegment(tracks);
  if (!init) return;
  // Chunks share ownership of the segment, so one still queued stays valid after init_ is
  // replaced.
  auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(*init));
  init_ = slice(owner, *owner);
  // The first segment gets version 1, so a viewer at 0 counts as having none.
  ++initVersion_;
}

// Shifts the stream's decode times so that the first fragment is at 0. With units at 900000 and
// 903600 the offset is -900000 and the fragments are at 0 and 3600. If a key frame then restarts
// at 500, the offset becomes 3600 + 3600 - 500 = 6700 and the fragment lands at 7200, one duration
// after the last.
std::optional<Hub::Fragment> Hub::fragment(const VideoUnit& unit, bool key) {
  const rtp::Unit& nalus = *unit.Nalus;
  std::vector<std::span<const uint8_t>> spans(nalus.begin(), nalus.end());
  auto dts = dts_.Extract(spans, unit.Pts);
  if (!dts || (lastDts_ && *dts <= *lastDts_)) {
    // The stream's times started again (a new transport after a break): a key frame carries the
    // timeline on from where it was.
    if (!key || !lastDts_) return std::nullopt;
    dts_ = h264::DtsExtractor();
    dts = dts_.Extract(spans, unit.Pts);
    if (!dts) return std::nullopt;
    offset_ = lastDecodeTime_ + lastDuration_ - *dts;
    // Without this the next step would take a duration across the break; the last good one is kept
    // instead.
    lastDts_.reset();
  }
  if (!started_) {
    offset_ = -*dts;
    started_ = true;
  }
  if (lastDts_) {
    // Kept between one tick and one second: a gap of 450000 ticks is written as 90000, while the
    // next decode time still shows the whole gap.
    lastDuration_ =
        static_cast<uint32_t>(std::clamp<int64_t>(*dts - *lastDts_, 1, kTicksPerSecond));
  }
  lastDts_ = *dts;
  const int64_t decodeTime = *dts + offset_;
  lastDecodeTime_ = decodeTime;

  mp4::FragmentSample sample;
  sample.Duration = lastDuration_;
  sample.CompositionOffset = static_cast<int32_t>(unit.Pts - *dts);
  sample.Sync = key;
  std::vector<std::pair<std::shared_ptr<const void>, std::span<const uint8_t>>> pieces;
  pieces.reserve(nalus.size());
  // Each piece shares ownership of the whole access unit, which lives until the last queue lets go
  // of it.
  for (const auto& nal : nalus) pieces.emplace_back(unit.Nalus, nal);
  Fragment f =
      makeFragment(kTrackId, static_cast<uint64_t>(decodeTime), sample, unit.Arrived, pieces, true);
  f.Key = key;
  if (f.Chunks.empty()) return std::nullopt;
  return f;
}

Hub::Fragment Hub::makeFragment(
    uint32_t trackId, uint64_t decodeTime, const mp4::FragmentSample& given,
    std::chrono::system_clock::time_point arrived,
    const std::vector<std::pair<std::shared_ptr<const void>, std::span<const uint8_t>>>& payload,
    bool lengthPrefixed) {
  mp4::FragmentSample sample = given;
  size_t size = 0;
  // NAL units of 10 and 500 bytes with their 4-byte lengths make a sample of 14 + 504 = 518 bytes.
  for (const auto& [owner, bytes] : payload) size += (lengthPrefixed ? 4 : 0) + bytes.size();
  sample.Size = static_cast<uint32_t>(size);
  mp4::TrackRun run;
  run.TrackId = trackId;
  run.BaseMediaDecodeTime = decodeTime;
  run.Samples = std::span(&sample, 1);

  // The boxes and every NAL unit's length in one buffer; the payload stays where it is.
  auto head = std::make_shared<std::vector<uint8_t>>();
  mp4::ProducerReference ref;
  ref.TrackId = trackId;
  ref.NtpTimestamp = mp4::NtpTimestamp(arrived);
  ref.MediaTime = decodeTime;
  mp4::AppendProducerReference(*head, ref);
  Fragment f;
  // Video and audio draw on one sequence, so numbers rise across both tracks. On failure the
  // fragment has no chunks, which is how callers notice.
  if (!mp4::AppendFragmentHead(*head, ++sequence_, std::span(&run, 1))) return f;
  const size_t boxes = head->size();
  if (lengthPrefixed) {
    for (const auto& [owner, bytes] : payload) {
      const auto n = static_cast<uint32_t>(bytes.size());
      head->insert(head->end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                 static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
  }
  f.Bytes = boxes + size;
  f.Chunks.reserve(1 + 2 * payload.size());
  // Taken only after the last insert, since a growing vector would move the bytes these spans
  // point at.
  std::span<const uint8_t> all(*head);
  f.Chunks.push_back(slice(head, all.first(boxes)));
  // The first length joins the boxes' chunk. Two NAL units thus give four chunks: boxes with
  // length 0, unit 0, length 1, unit 1.
  for (size_t i = 0; i < payload.size(); ++i) {
    if (lengthPrefixed) {
      if (i > 0)
        f.Chunks.push_back(slice(head, all.subspan(boxes + 4 * i, 4)));
      else
        f.Chunks.back().Bytes = chars(all.first(boxes + 4));
    }
    f.Chunks.push_back(slice(payload[i].first, payload[i].second));
  }
  return f;
}

void Hub::publish(const Fragment& f) {
  // Audio is booked at the latest video time, so the window runs on one clock; 2000 ms is 180000
  // ticks.
  recent_.emplace_back(lastDecodeTime_, f.Bytes);
  recentBytes_ += f.Bytes;
  const int64_t window = cfg_.QueueTime.count() * kTicksPerSecond / 1000;
  while (!recent_.empty() && recent_.front().first < lastDecodeTime_ - window) {
    recentBytes_ -= recent_.front().second;
    recent_.pop_front();
  }
  if (f.Key) {
    gop_.clear();
    gopBytes_ = 0;
  }
  // Once the cap empties the list, later fragments stay out until a key frame, as they can't be
  // decoded without the ones before them.
  if (f.Key || !gop_.empty()) {
    gopBytes_ += f.Bytes;
    if (gopBytes_ > cfg_.MaxGop) {
      gop_.clear();
      gopBytes_ = 0;
    } else {
      gop_.push_back(f);
    }
  }
  std::erase_if(viewers_, [&](Viewer& v) {
    if (deliver(v, f)) return false;
    if (cfg_.Stats) cfg_.Stats->LiveViewers(-1);
    return true;
  });
}

void Hub::Audio(const AudioUnit& unit) {
  if (!unit.Bytes || unit.Bytes->empty()) return;
  std::lock_guard lock(mu_);
  // Audio joins the video's timeline, so it waits for the first picture.
  if (ended_ || cfg_.AacConfig.empty() || !init_ || !started_) return;
  const int64_t rate = cfg_.AudioRate;
  // offset_ is in 90 kHz ticks; rounded down, as the recorder shifts its audio.
  const int64_t shift = offset_ >= 0 ? offset_ * rate / kTicksPerSecond
                                     : -((-offset_ * rate + kTicksPerSecond - 1) / kTicksPerSecond);
  // The shift rounds down even below zero: at a rate of 8000, an offset of -100 is -8.9 and shifts
  // by -9, where plain division would give -8.
  const int64_t decodeTime = unit.Pts + shift;
  // Drops sound from before the first picture, and sound that would step back after the offset
  // changes.
  if (decodeTime < 0 || (lastAudio_ && decodeTime <= *lastAudio_)) return;
  lastAudio_ = decodeTime;
  mp4::FragmentSample sample;
  sample.Duration = unit.Samples;
  // Only the sample is marked; the fragment's Key stays false, so sound neither starts a held
  // group nor ends a viewer's skipping.
  sample.Sync = true;
  std::vector<std::pair<std::shared_ptr<const void>, std::span<const uint8_t>>> pieces{
      {unit.Bytes, std::span<const uint8_t>(*unit.Bytes)}};
  Fragment f = makeFragment(kAudioTrackId, static_cast<uint64_t>(decodeTime), sample, unit.Arrived,
                            pieces, false);
  if (f.Chunks.empty()) return;
  publish(f);
}

// The bytes of the recent window within the configured bounds: 100000 bytes still allow the
// default minimum of 262144.
size_t Hub::queueBudget() const { return std::clamp(recentBytes_, cfg_.MinQueue, cfg_.MaxQueue); }

bool Hub::deliver(Viewer& v, const Fragment& f) {
  if (v.Stream->Gone()) return false;
  // A viewer without the current initialisation segment gets it before a key frame only.
  const bool needsInit = v.InitVersion != initVersion_;
  if ((needsInit || v.Skipping) && !f.Key) return true;
  const bool behind = v.Stream->Queued() + f.Bytes > queueBudget();
  if (behind) {
    if (v.Skipping || needsInit) {
      v.Stream->Drop();
      if (cfg_.Stats) cfg_.Stats->LiveDropped();
      return false;
    }
    v.Skipping = true;
    if (cfg_.Stats) cfg_.Stats->LiveSkipped();
    return true;
  }
  PushStream::Pushed pushed;
  // Segment and key frame go in one call, so one result covers both.
  if (needsInit) {
    std::vector<Chunk> chunks;
    chunks.reserve(1 + f.Chunks.size());
    chunks.push_back(*init_);
    chunks.insert(chunks.end(), f.Chunks.begin(), f.Chunks.end());
    pushed = v.Stream->Push(chunks);
  } else {
    pushed = v.Stream->Push(f.Chunks);
  }
  if (pushed == PushStream::Pushed::kGone) return false;
  // InitVersion is left as it was, so a viewer that lacked the segment gets it with the next key
  // frame it can take.
  if (pushed == PushStream::Pushed::kFull) {
    v.Skipping = true;
    if (cfg_.Stats) cfg_.Stats->LiveSkipped();
    return true;
  }
  v.Skipping = false;
  v.InitVersion = initVersion_;
  return true;
}

void Hub::Video(const VideoUnit& unit) {
  if (!unit.Nalus) return;
  std::lock_guard lock(mu_);
  if (ended_) return;
  // Comes before the init_ check and the delivery, so a key frame that brings new sets is itself
  // sent behind the new segment.
  takeParameterSets(*unit.Nalus);
  const bool key = h264::IsRandomAccess(*unit.Nalus);
  if (!init_) return;
  auto f = fragment(unit, key);
  if (!f) return;
  publish(*f);
}

std::shared_ptr<PushStream> Hub::Watch() {
  std::lock_guard lock(mu_);
  if (ended_) return nullptr;
  Viewer v;
  std::function<void(size_t)> sent;
  // Captures the counters and not the hub, which the stream may outlive.
  if (cfg_.Stats) sent = [stats = cfg_.Stats](size_t n) { stats->LiveSent(n); };
  v.Stream = std::make_shared<PushStream>(cfg_.MaxQueue, std::move(sent));
  // Held fragments too big for a queue are not pushed; the viewer keeps version 0 and starts at
  // the next key frame. The lock keeps publish out until the viewer is listed, so no fragment is
  // missed or sent twice.
  if (init_ && !gop_.empty() && gopBytes_ <= cfg_.MaxQueue) {
    std::vector<Chunk> chunks{*init_};
    for (const Fragment& f : gop_) chunks.insert(chunks.end(), f.Chunks.begin(), f.Chunks.end());
    if (v.Stream->Push(chunks) == PushStream::Pushed::kQueued) v.InitVersion = initVersion_;
  }
  if (cfg_.Stats) cfg_.Stats->LiveViewers(1);
  viewers_.push_back(v);
  return v.Stream;
}

void Hub::End() {
  std::lock_guard lock(mu_);
  // Makes a second call, such as the destructor's, do nothing, so viewers are counted off once.
  if (ended_) return;
  ended_ = true;
  for (Viewer& v : viewers_) {
    v.Stream->End();
    if (cfg_.Stats) cfg_.Stats->LiveViewers(-1);
  }
  viewers_.clear();
  gop_.clear();
  gopBytes_ = 0;
}

bool Hub::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

size_t Hub::Viewers() const {
  std::lock_guard lock(mu_);
  return viewers_.size();
}

}  // namespace writer::live
