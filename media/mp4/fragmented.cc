/*
 * Writes the pieces of a fragmented MP4 stream into byte vectors: the initialisation segment, the
 * head of each fragment and the producer reference box. Boxes go through a BoxWriter, which
 * patches sizes on Close, so opens and closes must nest. Sizes that a fragment needs before its
 * bytes exist are computed up front. The sample payload is not written here; only its size is
 * counted.
 */
#include "media/mp4/fragmented.h"

#include <cassert>
#include <limits>
#include <set>
#include <string>

#include "media/mp4/box_writer.h"
#include "media/mp4/movie.h"

namespace mp4 {
namespace {

using support::Fail;

// tf_flags (8.8.7.1) and tr_flags (8.8.8.1).
constexpr uint32_t kDefaultBaseIsMoof = 0x020000;
enum TrunFlags : uint32_t {
  kDataOffsetPresent = 0x000001,
  kSampleDurationPresent = 0x000100,
  kSampleSizePresent = 0x000200,
  kSampleFlagsPresent = 0x000400,
  kSampleCompositionTimeOffsetsPresent = 0x000800,
};
// These bits tell a reader which fields follow, so they must match what the sample loop of
// AppendFragmentHead writes. Four 32-bit fields per sample make the 16 of kTrunSampleSize.
constexpr uint32_t kTrunFlags = kDataOffsetPresent | kSampleDurationPresent | kSampleSizePresent |
                                kSampleFlagsPresent | kSampleCompositionTimeOffsetsPresent;

// sample_flags of 8.8.3.1: sample_depends_on 2 for a sync sample, 1 and
// sample_is_non_sync_sample for the rest.
constexpr uint32_t kSyncSampleFlags = 0x02000000;
constexpr uint32_t kNonSyncSampleFlags = 0x01010000;

constexpr uint64_t kNtpUnixOffset = 2208988800;  // seconds from 1900 to 1970

constexpr size_t kMdatHeaderSize = 8;
constexpr size_t kTrunSampleSize = 16;

}  // namespace

support::Result<std::vector<uint8_t>> InitSegment(std::span<const Track> tracks) {
  if (tracks.empty()) return Fail("no tracks");
  std::set<uint32_t> ids;
  uint32_t maxId = 0;
  for (const Track& t : tracks) {
    ORV_RETURN_IF_ERROR(CheckTrack(t));
    if (!ids.insert(t.Id).second) return Fail("track id " + std::to_string(t.Id) + " twice");
    maxId = std::max(maxId, t.Id);
  }
  std::vector<uint8_t> out;
  internal::AppendFtyp(out, "iso6", 0, {"iso6", "iso5", "mp41"});
  BoxWriter w(out);
  internal::OpenMoov(w, tracks.front().Timescale, 0, maxId + 1);
  for (const Track& t : tracks) {
    internal::OpenTrak(w, t, 0);
    internal::OpenMedia(w, t, 0);
    // These three are empty in the same way, with an entry count of 0; stsz also has a sample_size
    // field and is written apart.
    for (const char* table : {"stts", "stsc", "stco"}) {
      w.OpenFull(table, 0, 0);
      w.U32(0);
      w.Close();
    }
    w.OpenFull("stsz", 0, 0);
    w.U32(0);  // sample_size
    w.U32(0);  // sample_count
    w.Close();
    internal::CloseTrak(w);
  }
  w.Open("mvex");
  for (const Track& t : tracks) {
    w.OpenFull("trex", 0, 0);
    w.U32(t.Id);
    w.U32(1);  // default_sample_description_index
    w.U32(0);  // default_sample_duration
    w.U32(0);  // default_sample_size
    w.U32(0);  // default_sample_flags
    w.Close();
  }
  w.Close();
  w.Close();  // moov
  return out;
}

// Checks the runs and sizes before the first write, so out is unchanged when an error is returned.
support::Status AppendFragmentHead(std::vector<uint8_t>& out, uint32_t sequenceNumber,
                                   std::span<const TrackRun> runs) {
  if (runs.empty()) return Fail("fragment without a track");
  // A moof is 8 + 16 (mfhd); a traf is 8 + 16 (tfhd) + 20 (tfdt) + 20 (trun) + 16 per sample.
  size_t moofSize = 24;
  uint64_t payload = 0;
  for (const TrackRun& r : runs) {
    if (r.Samples.empty()) return Fail("track run without samples");
    moofSize += 64 + kTrunSampleSize * r.Samples.size();
    for (const FragmentSample& s : r.Samples) payload += s.Size;
  }
  // Keeps the moof and mdat sizes within their 32-bit fields, which the casts below rely on.
  if (moofSize + kMdatHeaderSize + payload > std::numeric_limits<uint32_t>::max()) {
    return Fail("fragment beyond 4 GiB");
  }
  [[maybe_unused]] const size_t start = out.size();
  BoxWriter w(out);
  w.Open("moof");
  w.OpenFull("mfhd", 0, 0);
  w.U32(sequenceNumber);
  w.Close();
  // Offset of the first payload byte from the start of the moof. It runs on across the tracks:
  // with a moof of 200 bytes and 1200 bytes of video, the two runs start at 208 and 1408.
  uint64_t dataOffset = moofSize + kMdatHeaderSize;
  for (const TrackRun& r : runs) {
    w.Open("traf");
    w.OpenFull("tfhd", 0, kDefaultBaseIsMoof);
    w.U32(r.TrackId);
    w.Close();
    w.OpenFull("tfdt", 1, 0);
    w.U64(r.BaseMediaDecodeTime);
    w.Close();
    w.OpenFull("trun", 1, kTrunFlags);
    w.U32(static_cast<uint32_t>(r.Samples.size()));
    w.U32(static_cast<uint32_t>(dataOffset));
    for (const FragmentSample& s : r.Samples) {
      w.U32(s.Duration);
      w.U32(s.Size);
      w.U32(s.Sync ? kSyncSampleFlags : kNonSyncSampleFlags);
      w.U32(static_cast<uint32_t>(s.CompositionOffset));
      dataOffset += s.Size;
    }
    w.Close();
    w.Close();
  }
  w.Close();
  // A box field added above without a change to moofSize would shift the data offsets.
  assert(out.size() - start == moofSize);
  // Written by hand, since Close would count only the bytes in the buffer, and the payload follows
  // separately.
  w.U32(static_cast<uint32_t>(kMdatHeaderSize + payload));
  w.FourCC("mdat");
  return {};
}

void AppendProducerReference(std::vector<uint8_t>& out, const ProducerReference& p) {
  BoxWriter w(out);
  w.OpenFull("prft", 1, static_cast<uint32_t>(p.Meaning));
  w.U32(p.TrackId);
  w.U64(p.NtpTimestamp);
  w.U64(p.MediaTime);
  w.Close();
}

uint64_t NtpTimestamp(std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const auto secs = static_cast<uint64_t>(ns / 1'000'000'000) + kNtpUnixOffset;
  const auto frac = static_cast<uint64_t>(ns % 1'000'000'000);
  // frac is below 10^9 and takes 30 bits, so the shift by 32 fits in 64. Half a second gives
  // 0x80000000.
  return (secs << 32) | ((frac << 32) / 1'000'000'000);
}

}  // namespace mp4
