// Per-camera metrics of writer, labelled by the camera's name (never its address): what its
// session receives and stores, and whether it is up and storing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/clock.h"
#include "support/metrics/labelled.h"

namespace writer::metrics {

// The columns of CameraTable, in its order.
enum CameraColumn : size_t {
  kSessionUp,
  kStoring,
  kTransportTCP,
  kUnitsReceived,
  kBytesReceived,
  kUnitsStored,
  kBytesStored,
  kPacketsLost,
  kRestarts,
  kSegmentStart,
  kWriteErrors,
  kUnitsDropped,
  kLiveViewers,
  kLiveSentBytes,
  kLiveSkips,
  kLiveDropped,
  kStartFailures,
  kCameraColumns,
};

// Registered in the writer's registry beside ActiveCameras.
extern support::metrics::LabelledTable CameraTable;

// The few calls a session makes; safe from any thread.
class CameraStats {
 public:
  explicit CameraStats(std::shared_ptr<support::metrics::LabelledTable::Row> row)
      : row_(std::move(row)) {}

  void SessionUp(bool up) { row_->Set(kSessionUp, up ? 1 : 0); }
  void Transport(bool tcp) { row_->Set(kTransportTCP, tcp ? 1 : 0); }
  void Received(uint64_t bytes) {
    row_->Add(kUnitsReceived, 1);
    row_->Add(kBytesReceived, static_cast<double>(bytes));
  }
  // Records reached the disk: the camera is storing.
  void Stored(uint64_t bytes, uint64_t records = 1) {
    if (records == 0) return;
    row_->Add(kUnitsStored, static_cast<double>(records));
    row_->Add(kBytesStored, static_cast<double>(bytes));
    row_->Set(kStoring, 1);
  }
  double UnitsStored() const { return row_->Value(kUnitsStored); }
  // A record did not: the camera is not storing until one does again.
  void WriteFailed() {
    row_->Add(kWriteErrors, 1);
    row_->Set(kStoring, 0);
  }
  // The write queue was full: n records were dropped unwritten.
  void Dropped(uint64_t n) { row_->Add(kUnitsDropped, static_cast<double>(n)); }
  void PacketsLost(uint64_t n) { row_->Add(kPacketsLost, static_cast<double>(n)); }
  void Restarted() { row_->Add(kRestarts, 1); }
  // An attempt that failed before it played for a cause a later attempt may not meet (its
  // storage directory could not be made).
  void StartFailed() { row_->Add(kStartFailures, 1); }
  void SegmentStarted(support::Clock::TimePoint t);
  // Live viewers: one came (+1) or left (-1); bytes handed to them; one fell behind and skipped
  // to a key frame; one was dropped for staying behind.
  void LiveViewers(int delta) { row_->Add(kLiveViewers, delta); }
  void LiveSent(uint64_t bytes) { row_->Add(kLiveSentBytes, static_cast<double>(bytes)); }
  void LiveSkipped() { row_->Add(kLiveSkips, 1); }
  void LiveDropped() { row_->Add(kLiveDropped, 1); }

  double Value(CameraColumn c) const { return row_->Value(c); }

 private:
  std::shared_ptr<support::metrics::LabelledTable::Row> row_;
};

// The stats of the camera with this name, shared by its sessions (restarts included).
std::shared_ptr<CameraStats> Camera(const std::string& name);

}  // namespace writer::metrics
