/*
 * Gathers H.265 pictures into one mdat payload, then wraps them in an init section, a one-track
 * fragment and a summary. Write appends a picture's NAL units to data_ and its times and size to
 * samples_; Finish turns that table into durations and composition offsets. The first IRAP picture
 * with all parameter sets fills config_, which decides what Write strips and gives Finish the
 * sample entry, frame size and codec string. Write must therefore be called in decoding order,
 * with Finish last.
 */
#include "reader/internal/processor/hevc_fmp4_muxer.h"

#include <algorithm>
#include <limits>

#include "media/h265/codecs.h"
#include "media/h265/nalu.h"
#include "media/h265/parameter_sets.h"

namespace reader::processor {
namespace {

constexpr uint32_t kTrackId = 1;
constexpr uint32_t kTimescale = 90000;
constexpr int64_t kLoneFrame = 3600;  // 40 ms
// Added to every time: the decoding times of a segment's first pictures lie before their
// presentation times, and tfdt is unsigned. One offset for all segments keeps a variant's
// timeline continuous from segment to segment (16 s: 16 reordered pictures at 1 a second).
constexpr int64_t kTimelineOffset = 16 * int64_t{kTimescale};

// The three types are consecutive in H.265 (32, 33, 34), so one range test covers them.
bool isParameterSet(uint8_t type) {
  return type >= static_cast<uint8_t>(h265::NaluType::kVps) &&
         type <= static_cast<uint8_t>(h265::NaluType::kPps);
}

// The first VPS, SPS and PPS of an access unit, as hvcC takes them.
std::optional<mp4::HevcConfig> configOf(std::span<const std::span<const uint8_t>> au) {
  std::optional<std::span<const uint8_t>> vps, sps, pps;
  for (auto nalu : au) {
    const uint8_t type = h265::TypeOf(nalu);
    if (type == static_cast<uint8_t>(h265::NaluType::kVps) && !vps) vps = nalu;
    if (type == static_cast<uint8_t>(h265::NaluType::kSps) && !sps) sps = nalu;
    if (type == static_cast<uint8_t>(h265::NaluType::kPps) && !pps) pps = nalu;
  }
  if (!vps || !sps || !pps) return std::nullopt;
  auto c = mp4::MakeHevcConfig(*vps, *sps, *pps);
  if (!c) return std::nullopt;
  return *c;
}

}  // namespace

// Needs config_ set and a parameter set type: whatever is neither VPS nor SPS is looked up among
// the PPSs. The match is byte for byte, so a set that changes mid-segment stays in band.
bool HevcFmp4Muxer::sameAsInit(std::span<const uint8_t> nalu, uint8_t type) const {
  const std::vector<mp4::Nalu>* sets =
      type == static_cast<uint8_t>(h265::NaluType::kVps)   ? &config_->Vps
      : type == static_cast<uint8_t>(h265::NaluType::kSps) ? &config_->Sps
                                                           : &config_->Pps;
  return std::ranges::any_of(*sets,
                             [&](const mp4::Nalu& s) { return std::ranges::equal(s, nalu); });
}

support::Status HevcFmp4Muxer::Write(int64_t pts, std::span<const std::span<const uint8_t>> au) {
  const bool irap = h265::HoldsIrap(au);
  if (!config_) {
    if (!irap) return support::Fail("picture before the first IRAP picture left out");
    // A failed attempt leaves config_ empty, so the next IRAP picture gets its turn.
    config_ = configOf(au);
    if (!config_) return support::Fail("IRAP picture without a VPS, SPS and PPS left out");
  }
  // Done before anything is appended, so a refused picture leaves no bytes in data_.
  auto dts = dts_.Extract(au, pts);
  if (!dts) return support::Fail(support::Wrap("decoding time", dts.error()));
  Sample s{.Pts = pts, .Dts = *dts, .Offset = data_.size(), .Size = 0, .Sync = irap};
  for (auto nalu : au) {
    const uint8_t type = h265::TypeOf(nalu);
    if (nalu.empty() || type == static_cast<uint8_t>(h265::NaluType::kAccessUnitDelimiter)) {
      continue;
    }
    if (isParameterSet(type) && sameAsInit(nalu, type)) continue;
    const auto one = std::span(&nalu, 1);
    mp4::AppendLengthPrefixed(data_, one);
  }
  // Counts the length prefixes too: NAL units of 10 and 20 bytes make a sample of 38.
  s.Size = data_.size() - s.Offset;
  if (s.Size > std::numeric_limits<uint32_t>::max()) return support::Fail("picture too large");
  samples_.push_back(s);
  return {};
}

support::Result<std::optional<HevcFmp4Muxer::Output>> HevcFmp4Muxer::Finish() {
  // Also guards config_ below: a sample exists only once it is set.
  if (samples_.empty()) return std::optional<Output>();
  Output out;
  const mp4::Track track{.Id = kTrackId, .Timescale = kTimescale, .Codec = *config_};
  auto init = mp4::InitSegment(std::span(&track, 1));
  if (!init) return support::Fail(init.error());
  out.Init = std::move(*init);

  // Only the first time is stored as such; later ones follow from the durations. A first Dts of
  // -7200 is stored as 1432800.
  if (samples_.front().Dts + kTimelineOffset < 0) return support::Fail("decoding time before 0");
  std::vector<mp4::FragmentSample> runs;
  runs.reserve(samples_.size());
  HevcSegmentSummary& sum = out.Summary;
  sum.MinPts = sum.MaxPts = samples_.front().Pts;
  int64_t lastDuration = kLoneFrame;
  for (size_t i = 0; i < samples_.size(); ++i) {
    const Sample& s = samples_[i];
    // Dts 0, 3600, 9000 give durations 3600, 5400 and again 5400, as the last pass has no next
    // sample.
    if (i + 1 < samples_.size()) lastDuration = samples_[i + 1].Dts - s.Dts;
    // kTimelineOffset would cancel out in this difference, so tfdt alone carries it.
    const int64_t cto = s.Pts - s.Dts;
    if (cto < std::numeric_limits<int32_t>::min() || cto > std::numeric_limits<int32_t>::max()) {
      return support::Fail("composition offset out of range");
    }
    runs.push_back({.Duration = static_cast<uint32_t>(lastDuration),
                    .Size = static_cast<uint32_t>(s.Size),
                    .CompositionOffset = static_cast<int32_t>(cto),
                    .Sync = s.Sync});
    sum.MinPts = std::min(sum.MinPts, s.Pts);
    sum.MaxPts = std::max(sum.MaxPts, s.Pts);
  }
  const mp4::TrackRun run{
      .TrackId = kTrackId,
      .BaseMediaDecodeTime = static_cast<uint64_t>(samples_.front().Dts + kTimelineOffset),
      .Samples = runs};
  ORV_RETURN_IF_ERROR(mp4::AppendFragmentHead(out.MediaHead, sequence_, std::span(&run, 1)));

  sum.Frames = samples_.size();
  // Must be read before data_ is moved out below.
  sum.Bytes = out.MediaHead.size() + data_.size();
  sum.FirstDts = samples_.front().Dts;
  sum.LastDts = samples_.back().Dts;
  sum.Width = config_->Width;
  sum.Height = config_->Height;
  h265::ProfileTierLevel ptl{
      .GeneralProfileSpace = config_->GeneralProfileSpace,
      .GeneralTierFlag = config_->GeneralTierFlag,
      .GeneralProfileIdc = config_->GeneralProfileIdc,
      .GeneralProfileCompatibilityFlags = config_->GeneralProfileCompatibilityFlags,
      .GeneralConstraintIndicatorFlags = config_->GeneralConstraintIndicatorFlags,
      .GeneralLevelIdc = config_->GeneralLevelIdc};
  sum.Codecs = h265::CodecsString(ptl);
  // Bytes per second of decoding time, counted from the first picture.
  uint64_t second = 0, inSecond = 0;
  // Relies on samples being in decoding order, as a second is closed once the next begins. Sizes
  // 100, 200 and 50 at ticks 0, 45000 and 90000 give seconds of 300 and 50 bytes, so the peak is
  // 300.
  for (const Sample& s : samples_) {
    const uint64_t at = static_cast<uint64_t>(s.Dts - sum.FirstDts) / kTimescale;
    if (at != second) {
      sum.PeakSecondBytes = std::max(sum.PeakSecondBytes, inSecond);
      second = at;
      inSecond = 0;
    }
    inSecond += s.Size;
  }
  // The loop closes a second only when another follows, so the last is compared here.
  sum.PeakSecondBytes = std::max(sum.PeakSecondBytes, inSecond);
  out.MediaData = std::move(data_);
  // A moved-from vector has unspecified contents; emptying it makes offsets start at 0 again.
  data_.clear();
  samples_.clear();
  return std::optional<Output>(std::move(out));
}

}  // namespace reader::processor
