/*
 * Holds the reader's metrics as process-wide objects: a table of camera rows, and gauges for the
 * storage tree as a whole. Published and ConversionFailed fetch a camera's row by name and write
 * cells addressed by CameraColumn.
 */
#include "reader/internal/metrics/camera_stats.h"

#include <chrono>

namespace reader::metrics {

using support::metrics::MetricType;

// Columns are found by position, so these entries must stand in the order of CameraColumn:
// swapping the first two would put delays under the timestamp's name.
support::metrics::LabelledTable CameraTable(
    "camera", {
                  {"orv_reader_last_published_timestamp_seconds",
                   "When the camera's last minute was published, in seconds since the epoch",
                   MetricType::kGauge},
                  {"orv_reader_publish_delay_seconds",
                   "From the end of the camera's last published minute to its publishing",
                   MetricType::kGauge},
                  {"orv_reader_conversion_failures_total",
                   "Segment files that gave no transport stream", MetricType::kCounter},
              });

support::metrics::Gauge StorageFree("orv_storage_free_bytes",
                                    "Free space of the storage file system");
support::metrics::Gauge StorageFloor("orv_storage_floor_bytes",
                                     "Free space that deleting the oldest minutes keeps");
// A Gauge object, but exported with the counter type, so its value must not be lowered while the
// process runs.
support::metrics::Gauge RetentionDeletedMinutes("orv_retention_deletions_total",
                                                "Minutes deleted to keep the floor or the days",
                                                MetricType::kCounter);
support::metrics::Gauge RetentionDeletedBytes("orv_retention_deleted_bytes_total",
                                              "Bytes freed by deleting minutes",
                                              MetricType::kCounter);

void Published(const std::string& camera, support::Clock::TimePoint now,
               support::Clock::TimePoint written) {
  auto row = CameraTable.Get(camera);
  row->Set(kLastPublished, std::chrono::duration<double>(now.time_since_epoch()).count());
  // Written at 985 s and published at 1000 s gives 15; fractions of a second are kept.
  row->Set(kPublishDelay, std::chrono::duration<double>(now - written).count());
}

void ConversionFailed(const std::string& camera) {
  CameraTable.Get(camera)->Add(kConversionFailures, 1);
}

}  // namespace reader::metrics
