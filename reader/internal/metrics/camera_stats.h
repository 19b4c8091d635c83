// Per-camera metrics of reader, labelled by the camera's directory name, and those of the
// storage tree as a whole.
#pragma once

#include <memory>
#include <string>

#include "support/clock.h"
#include "support/metrics/gauge.h"
#include "support/metrics/labelled.h"

namespace reader::metrics {

enum CameraColumn : size_t {
  kLastPublished,
  kPublishDelay,
  kConversionFailures,
  kCameraColumns,
};

extern support::metrics::LabelledTable CameraTable;
// Free space of the storage file system and the floor retention keeps it above, in bytes.
extern support::metrics::Gauge StorageFree;
extern support::metrics::Gauge StorageFloor;
// Minutes and bytes deleted by retention (counters, only ever growing).
extern support::metrics::Gauge RetentionDeletedMinutes;
extern support::metrics::Gauge RetentionDeletedBytes;

// A minute of the camera was published at now; its segment was last written at written.
void Published(const std::string& camera, support::Clock::TimePoint now,
               support::Clock::TimePoint written);
void ConversionFailed(const std::string& camera);

}  // namespace reader::metrics
