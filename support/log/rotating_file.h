// A log file that rotates by size. The file is opened lazily on the first record; a record that
// would take the file past MaxBytes goes to a fresh file after the old one is moved to
// "<name>-<UTC YYYY-MM-DDTHH-MM-SS.mmm><ext>". A background task keeps the newest MaxBackups
// backups younger than MaxAge and gzips them, so a record never waits for compression. A file
// that was deleted or moved away is opened again at its path on the next record.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "support/clock.h"
#include "support/error.h"
#include "support/log/logger.h"
#include "support/unique_fd.h"

namespace support::log {

struct RotatingFileOptions {
  std::string Path;
  int64_t MaxBytes = 100 * 1024 * 1024;
  int MaxBackups = 3;
  std::chrono::hours MaxAge{30 * 24};
  bool Compress = true;
  support::Clock* Clock = nullptr;  // nullptr: the system clock
};

class RotatingFile : public Sink {
 public:
  explicit RotatingFile(RotatingFileOptions options);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  support::Status Write(std::string_view record) override;

  // Blocks until every clean-up pass asked for so far has finished (for tests).
  void WaitForCleanup();

 private:
  bool StillAtPath() const;
  void Opened(support::UniqueFd fd, int64_t size);
  support::Status WriteRecord(std::string_view record);
  support::Status OpenExistingOrNew(size_t write_len);
  support::Status OpenNew();
  support::Status Rotate();
  void RequestCleanup();
  void CleanupLoop(std::stop_token stop);
  void CleanupOnce();

  RotatingFileOptions opt_;
  Clock& clock_;

  std::mutex mu_;  // guards the four below: size check, rotation and write are one step
  support::UniqueFd fd_;
  int64_t size_ = 0;
  dev_t dev_ = 0;  // the open file, to tell whether the path still names it
  ino_t ino_ = 0;

  std::mutex cleanup_mu_;  // guards the two counters below
  std::condition_variable_any cleanup_cv_;
  uint64_t cleanup_requested_ = 0;
  uint64_t cleanup_done_ = 0;
  std::jthread cleaner_;  // last member: stops before the state it uses goes away
};

}  // namespace support::log
