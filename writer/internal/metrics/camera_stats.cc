/*
 * Keeps one set of metric values per camera name and describes how they are exposed. Camera()
 * hands out the shared stats object for a name, creating its row in CameraTable at first use, and
 * sessions then update the row through that object. The table defines name, help and type of each
 * column, while the enum in the header supplies the index used to write it.
 */
#include "writer/internal/metrics/camera_stats.h"

#include <chrono>
#include <map>
#include <mutex>

namespace writer::metrics {

using support::metrics::MetricType;

// The entries must stay in the order of CameraColumn, which addresses them by position:
// kSegmentStart is 9 and so means the tenth entry. A column added or moved in one place only would
// put values under the wrong names without a compile error.
support::metrics::LabelledTable CameraTable(
    "camera",
    {
        {"orv_camera_session_up", "1 while a session of the camera runs", MetricType::kGauge},
        {"orv_camera_storing", "1 when the camera's last record reached the disk",
         MetricType::kGauge},
        {"orv_camera_transport_tcp", "1 when RTP comes interleaved over TCP, 0 over UDP",
         MetricType::kGauge},
        {"orv_camera_access_units_received_total", "Access units received", MetricType::kCounter},
        {"orv_camera_received_bytes_total", "Bytes of access units received", MetricType::kCounter},
        {"orv_camera_access_units_stored_total", "Access units written to segment files",
         MetricType::kCounter},
        {"orv_camera_stored_bytes_total", "Bytes of access units written to segment files",
         MetricType::kCounter},
        {"orv_camera_rtp_packets_lost_total", "RTP packets lost", MetricType::kCounter},
        {"orv_camera_restarts_total", "Sessions started again after one ended",
         MetricType::kCounter},
        {"orv_camera_segment_start_time_seconds",
         "Start of the segment file being written, in seconds since the epoch", MetricType::kGauge},
        {"orv_camera_write_errors_total", "Records that did not reach the disk",
         MetricType::kCounter},
        {"orv_camera_access_units_dropped_total",
         "Records dropped unwritten because the camera's write queue was full",
         MetricType::kCounter},
        {"orv_camera_live_viewers", "Viewers of the camera's live stream", MetricType::kGauge},
        {"orv_camera_live_sent_bytes_total", "Bytes of the live stream handed to viewers",
         MetricType::kCounter},
        {"orv_camera_live_skips_total",
         "Times a live viewer fell behind and skipped to the next key frame", MetricType::kCounter},
        {"orv_camera_live_viewers_dropped_total", "Live viewers cut off because they stayed behind",
         MetricType::kCounter},
        {"orv_camera_start_failures_total",
         "Attempts that could not start recording though the camera answered (storage)",
         MetricType::kCounter},
    });

void CameraStats::SegmentStarted(support::Clock::TimePoint t) {
  // Seconds as a double, so a start between two whole seconds keeps its fraction.
  row_->Set(kSegmentStart, std::chrono::duration<double>(t.time_since_epoch()).count());
}

std::shared_ptr<CameraStats> Camera(const std::string& name) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<CameraStats>> stats;  // guarded by mu
  std::lock_guard lock(mu);
  // A new name gets an empty pointer here, filled just below under the same lock, so two sessions
  // starting at once share one object. Entries are not erased, which lets counters run on across
  // restarts.
  auto& s = stats[name];
  if (!s) s = std::make_shared<CameraStats>(CameraTable.Get(name));
  return s;
}

}  // namespace writer::metrics
