// Segment recording of one session: H.264 access units into one segment file per period.
//
// The ticker only marks a rotation as due; the next access unit holding an IDR slice then
// opens the new file, so that every file starts at a picture it can be decoded from. When no
// such access unit comes within a whole period, the next tick swaps anyway. A new file is
// complete (stream identifier and header written) before the old one is closed, and a record
// lands whole in one file: the recording lock guards the current file and the record.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "camcore/proto/common/types.h"
#include "support/clock.h"
#include "support/error.h"
#include "support/log/logger.h"
#include "writer/pkg/storage/file.h"

namespace writer::ingest {

// An open segment file that knows its length, so that a failed write can be cut off again.
class SegmentFile : public storage::ByteSink {
 public:
  // Creates path exclusively (read-write, bits 0666 less the umask): never over another file.
  [[nodiscard]] static support::Result<SegmentFile> Create(const std::string& path);

  support::Status Write(std::span<const uint8_t> data) override;
  int64_t Size() const { return size_; }
  // Cuts the file back to size bytes.
  [[nodiscard]] support::Status Truncate(int64_t size);
  const std::string& Path() const { return path_; }

 private:
  SegmentFile(storage::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  storage::UniqueFd fd_;
  std::string path_;
  int64_t size_ = 0;
};

struct RecorderConfig {
  std::string cameraName;  // the stream identifier of every file
  int period = 60;
  common::FileName* fileName = nullptr;  // the session's; advanced for every new file
  support::log::LoggerPtr camLog;
  support::log::LoggerPtr mainLog;
  support::Clock* clock = &support::SystemClock();
  // Parameter sets of the session description, put in front of IDR access units without their
  // own until the stream brings some.
  std::vector<uint8_t> sps;
  std::vector<uint8_t> pps;
};

class Recorder {
 public:
  explicit Recorder(RecorderConfig cfg);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Opens the first file and writes its beginning; a failure is logged and returned.
  [[nodiscard]] support::Status Open();
  // Stores one access unit, NAL units without start codes, pts in 90 kHz ticks.
  void Write(int64_t pts, std::vector<std::vector<uint8_t>> nalus);
  // A period boundary.
  void Tick();
  // Runs Tick every period from now on a task of its own, until Close.
  void StartTicker();
  // Stops the ticker and closes the current file.
  void Close();

  // Files created so far, for tests.
  std::vector<std::string> Files() const;

 private:
  // Creates the next file and writes its beginning; nothing is left behind on failure.
  support::Result<SegmentFile> openNext(std::string_view* failure);
  void rotate();
  void withParameterSets(std::vector<std::vector<uint8_t>>& nalus);

  RecorderConfig cfg_;
  mutable std::mutex mu_;  // the recording lock: guards everything below
  std::optional<SegmentFile> file_;
  bool broken_ = false;  // a write could not be cut off: no more records into this file
  storage::Segment seg_;
  bool due_ = false;
  std::vector<uint8_t> sps_, pps_;
  std::vector<std::string> files_;
  std::jthread ticker_;
};

}  // namespace writer::ingest
