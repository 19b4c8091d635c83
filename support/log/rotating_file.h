// A log file that rotates by size. The file is opened lazily on the first record; a record that
// would take the file past MaxBytes goes to a fresh file after the old one is moved to
// "<name>-<UTC YYYY-MM-DDTHH-MM-SS.mmm><ext>". A clean-up pass keeps the newest MaxBackups
// backups younger than MaxAge and gzips them, so a record never waits for compression. A file
// that was deleted or moved away is opened again at its path on the next record.
//
// One process-wide task (a single thread, started by the first pass) runs the passes of every
// file, one at a time in the order asked, so that a process with a log per camera does not get a
// thread per camera. A pass works on a copy of the file's path and limits: a file may be destroyed
// with its pass still queued, and the backup it rotated last is cleaned all the same.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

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
  // When set (a directory above Path), the directories from it down to the file's are made and
  // opened without following a symbolic link, and neither the file nor its backups may be one:
  // a planted link is refused, never written through.
  std::string Root;
};

// Queues work on the clean-up task behind everything asked of it so far (tests use it to hold
// the task, or to wait until it has run what is queued).
void PostToCleanupTask(std::function<void()> work);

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
  // The file's directory (made when missing), beneath Root where set.
  support::Result<support::UniqueFd> OpenDir() const;
  support::Status Rotate();
  void RequestCleanup();

  RotatingFileOptions opt_;
  Clock& clock_;

  std::mutex mu_;  // guards the four below: size check, rotation and write are one step
  support::UniqueFd fd_;
  int64_t size_ = 0;
  dev_t dev_ = 0;  // the open file, to tell whether the path still names it
  ino_t ino_ = 0;

  struct CleanupState;
  std::shared_ptr<CleanupState> cleanup_;  // shared with the passes queued for this file
};

}  // namespace support::log
