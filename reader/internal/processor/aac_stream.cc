/*
 * Turns timed PCM records into timed AAC frames. Add first fits a record to the end of the
 * timeline, by silence, by dropping samples or by a restart; feed then cuts the bytes into
 * 1024-sample chunks for encodeChunk. Frame times come from counts, so samples_ and frames_ must
 * keep step with what enters and leaves the encoder.
 */
#include "reader/internal/processor/aac_stream.h"

#include <algorithm>

#include "reader/internal/processor/g711_to_aac.h"

namespace reader::processor {
namespace {

constexpr size_t kChunkBytes = AacStream::kFrameSamples * 2;

}  // namespace

support::Status AacStream::Add(int64_t pts, std::span<const uint8_t> samples,
                               std::vector<AacFrame>& out) {
  // An odd last byte is half a sample and is dropped.
  samples = samples.first(samples.size() & ~size_t{1});
  if (samples.empty()) return {};
  if (pts < -kMaxAbsPts || pts > kMaxAbsPts) {
    return support::Fail("audio time out of range: " + std::to_string(pts));
  }
  if (enc_) {
    // Measured against the whole timeline, so small offsets add up and are corrected once they
    // pass the tolerance of 8 samples.
    const int64_t gap = pts - (origin_ + samples_);
    if (gap > kMaxFill || gap < -kMaxFill) {
      // Finish clears enc_, so the block below opens a new timeline at pts.
      ORV_RETURN_IF_ERROR(Finish(out));
    } else if (gap > kTolerance) {
      std::vector<uint8_t> silence(static_cast<size_t>(gap) * 2, 0);
      ORV_RETURN_IF_ERROR(feed(silence, out));
    } else if (gap < -kTolerance) {
      // A record starting 100 samples early loses its first 200 bytes.
      const size_t overlap = std::min(samples.size(), static_cast<size_t>(-gap) * 2);
      samples = samples.subspan(overlap);
      if (samples.empty()) return {};
    }
  }
  if (!enc_) {
    auto enc = AacEncoder::Make(sink_, kAacSampleRate, kAacChannels, 0);
    if (!enc) return support::Fail(support::Wrap("error creating encoder", enc.error()));
    enc_ = std::move(*enc);
    start_ = pts;
    origin_ = pts - kLead;
    samples_ = frames_ = 0;
    pending_.clear();
    std::vector<uint8_t> silence(static_cast<size_t>(kLead) * 2, 0);
    ORV_RETURN_IF_ERROR(feed(silence, out));
  }
  return feed(samples, out);
}

bool AacStream::Continues(int64_t pts) const {
  if (!enc_ || pts < -kMaxAbsPts || pts > kMaxAbsPts) return false;
  const int64_t gap = pts - End();
  return gap <= kMaxFill && gap >= -kMaxFill;
}

support::Status AacStream::Finish(std::vector<AacFrame>& out) {
  if (!enc_) return {};
  // The frames the samples fill at least half of, and one at least: the track ends as close to
  // the last sample as whole frames allow.
  constexpr int64_t kPriming = (kLead + kEncoderDelay) / kFrameSamples;
  const int64_t real = samples_ - kLead;
  // 1500 real samples give (1500 + 512) / 1024 = 1 frame, so with the 2 priming frames want is 3.
  const int64_t want = kPriming + std::max<int64_t>(1, (real + kFrameSamples / 2) / kFrameSamples);
  support::Status st;
  while (st && frames_ < want) {
    // The first pass pads the unfinished chunk; later ones encode pure silence, as encodeChunk
    // empties pending_.
    pending_.resize(kChunkBytes, 0);
    st = encodeChunk(out);
  }
  (void)enc_->Close();  // its error changes nothing about the frames already out
  enc_.reset();
  pending_.clear();
  return st;
}

support::Status AacStream::feed(std::span<const uint8_t> bytes, std::vector<AacFrame>& out) {
  samples_ += static_cast<int64_t>(bytes.size() / 2);
  while (!bytes.empty()) {
    const size_t n = std::min(bytes.size(), kChunkBytes - pending_.size());
    pending_.insert(pending_.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    if (pending_.size() == kChunkBytes) ORV_RETURN_IF_ERROR(encodeChunk(out));
  }
  return {};
}

support::Status AacStream::encodeChunk(std::vector<AacFrame>& out) {
  sink_.bytes.clear();
  SpanSource in(pending_);
  auto st = enc_->Encode(in);
  pending_.clear();
  if (!st) return support::Fail(support::Wrap("error encoding", st.error()));
  if (sink_.bytes.empty()) return {};
  // origin_ is start_ - 448, so frames 0 and 1 fall at start_ - 2048 and start_ - 1024 and are
  // dropped, and frame 2 lands on start_.
  const int64_t pts = origin_ + frames_ * kFrameSamples - kEncoderDelay;
  ++frames_;
  if (pts >= start_) out.push_back({pts, std::move(sink_.bytes)});  // else priming only
  return {};
}

}  // namespace reader::processor
