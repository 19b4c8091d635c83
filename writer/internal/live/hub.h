// The live view of one camera resolution: the recorder hands it every H.264 access unit as it
// completes, and it sends each to the viewers as one fragment of fragmented MP4 (`prft`, `moof`,
// `mdat`) after an initialisation segment.
//
// - A new viewer starts at the newest key frame: the hub keeps the fragments since the last
//   one, so the first picture is there at once.
// - Every viewer has a bounded queue of about two seconds of the stream. One that falls behind
//   skips to the next key frame; one still behind then is dropped (counted). Nothing here ever
//   waits for a viewer: the recorder's call only queues.
// - The payload is shared: each fragment refers to the access unit the recorder handed over,
//   and the same bytes serve every viewer.
// - Decoding times come from the picture order counts (h264::DtsExtractor), so streams with
//   B-frames get composition offsets. A sample's duration is not known until the next unit
//   comes; the last interval stands for it, and each fragment's own decode time keeps the
//   timeline exact.
// - Sound, where the camera's is recorded, comes as AAC units (the recorder encodes its samples)
//   and goes in the same stream as a second track, a fragment per unit on the video's timeline;
//   it waits for the first picture, and a viewer that skips skips it too.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/h264/dts_extractor.h"
#include "media/mp4/fragmented.h"
#include "media/rtp/depacketizer.h"
#include "support/http/push_stream.h"
#include "writer/internal/metrics/camera_stats.h"

namespace writer::live {

struct VideoUnit {
  std::shared_ptr<const rtp::Unit> Nalus;         // NAL units without start codes
  int64_t Pts = 0;                                // 90 kHz
  std::chrono::system_clock::time_point Arrived;  // when the unit had fully arrived
};

struct AudioUnit {
  std::shared_ptr<const std::vector<uint8_t>> Bytes;  // one raw AAC access unit
  int64_t Pts = 0;  // 8 kHz ticks on the video's timeline (the same origin)
  uint32_t Samples = 1024;
  std::chrono::system_clock::time_point Arrived;
};

// What a recorder feeds.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Video(const VideoUnit& unit) = 0;
  // Only for a hub made with an AacConfig.
  virtual void Audio(const AudioUnit& unit) = 0;
  // The session ended: every viewer's stream ends.
  virtual void End() = 0;
};

struct HubConfig {
  std::string Camera;
  std::string Resolution;
  // Parameter sets of the session description, until the stream brings its own.
  std::vector<uint8_t> Sps, Pps;
  std::shared_ptr<metrics::CameraStats> Stats;
  // The AudioSpecificConfig of the AAC audio the recorder feeds; empty for video alone.
  std::vector<uint8_t> AacConfig = {};
  uint32_t AudioRate = 8000;
  // A viewer's queue holds about QueueTime of the stream, within these bounds.
  std::chrono::milliseconds QueueTime{2000};
  size_t MinQueue = 256 * 1024;
  size_t MaxQueue = 6 << 20;
  // Fragments kept for new viewers since the last key frame; past this the hub waits for the
  // next key frame (a stream whose key frames are that far apart).
  size_t MaxGop = 16 << 20;
};

class Hub : public Sink {
 public:
  explicit Hub(HubConfig cfg);
  ~Hub() override;

  void Video(const VideoUnit& unit) override;
  void Audio(const AudioUnit& unit) override;
  void End() override;

  // A new viewer's stream, holding the initialisation segment and the fragments from the
  // newest key frame on when there is one; nullptr once the session has ended.
  std::shared_ptr<support::http::PushStream> Watch();

  bool Ended() const;
  size_t Viewers() const;
  const HubConfig& Config() const { return cfg_; }

 private:
  struct Fragment {
    std::vector<support::http::Chunk> Chunks;
    size_t Bytes = 0;
    bool Key = false;
  };
  struct Viewer {
    std::shared_ptr<support::http::PushStream> Stream;
    uint64_t InitVersion = 0;  // of the init segment it has; 0: none yet
    bool Skipping = false;
  };

  // All under mu_.
  void takeParameterSets(const rtp::Unit& nalus);
  std::optional<Fragment> fragment(const VideoUnit& unit, bool key);
  // A fragment of one sample of track trackId, its payload in pieces that others own.
  Fragment makeFragment(
      uint32_t trackId, uint64_t decodeTime, const mp4::FragmentSample& sample,
      std::chrono::system_clock::time_point arrived,
      const std::vector<std::pair<std::shared_ptr<const void>, std::span<const uint8_t>>>& payload,
      bool lengthPrefixed);
  // To every viewer and the held fragments.
  void publish(const Fragment& f);
  // False when the viewer is gone.
  bool deliver(Viewer& v, const Fragment& f);
  size_t queueBudget() const;

  const HubConfig cfg_;
  mutable std::mutex mu_;
  // Guarded by mu_:
  bool ended_ = false;
  std::vector<uint8_t> sps_, pps_;
  std::optional<support::http::Chunk> init_;
  uint64_t initVersion_ = 0;
  h264::DtsExtractor dts_;
  std::optional<int64_t> lastDts_;    // the stream's own
  std::optional<int64_t> lastAudio_;  // decode time of the last audio fragment
  bool started_ = false;
  int64_t offset_ = 0;  // from the stream's decode times to the fragments'
  int64_t lastDecodeTime_ = 0;
  uint32_t lastDuration_ = 3000;  // 1/30 s until two units have come
  uint32_t sequence_ = 0;
  std::vector<Fragment> gop_;  // from the newest key frame on
  size_t gopBytes_ = 0;
  std::deque<std::pair<int64_t, size_t>> recent_;  // decode time and size of recent fragments
  size_t recentBytes_ = 0;
  std::vector<Viewer> viewers_;
};

}  // namespace writer::live
