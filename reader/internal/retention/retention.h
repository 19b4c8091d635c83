// Deleting the oldest recorded minutes: those older than the days to keep, and, while the storage
// file system has less free space than its floor, the oldest of all cameras, until it has enough.
// A minute is a segment file and its transport stream, deleted together, oldest first by the time
// in their names. Never deleted: the highest-numbered segment of a directory (a writer may still
// be filling it) and any minute younger than two periods.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/clock.h"
#include "support/error.h"
#include "support/log/logger.h"

namespace reader::retention {

inline constexpr uint64_t kGiB = uint64_t{1} << 30;

struct Settings {
  int64_t KeepDays = 0;  // 0: no age limit
  // The free space to keep: this share of the file system, and never less than MinFreeBytes.
  double MinFreePercent = 5;
  uint64_t MinFreeBytes = kGiB;
  std::chrono::seconds Period{60};  // of a segment file
};

struct Space {
  uint64_t Total = 0;
  uint64_t Free = 0;  // available to the programs' user
};
// The space of the file system holding a directory.
using SpaceSource = std::function<support::Result<Space>(const std::string& dir)>;
SpaceSource FileSystemSpace();

uint64_t Floor(const Settings& s, const Space& space);

// Files that one task works on and another must leave alone for that time: conversion claims a
// segment while it converts it, deletion claims it while it deletes the minute.
class Claims {
 public:
  bool TryClaim(const std::string& path);
  void Release(const std::string& path);

 private:
  std::mutex mu_;  // guards held_
  std::set<std::string> held_;
};

// Told before the files of a resolution directory go, with the transport streams among them, so
// that playlists stop listing them first.
using RemovingStreams = std::function<void(const std::string& camera, const std::string& resolution,
                                           const std::vector<std::string>& tsNames)>;

struct PassResult {
  uint64_t Files = 0;
  uint64_t Bytes = 0;  // freed on disk
  uint64_t Minutes = 0;
  uint64_t ByAge = 0;      // minutes deleted for their age
  uint64_t FreeAfter = 0;  // estimated from the freed bytes
  uint64_t Floor = 0;
  bool BelowFloor = false;  // still under the floor when nothing more could go
};

class Retention {
 public:
  Retention(std::string dataDir, Settings settings, SpaceSource space, support::Clock& clock,
            support::log::LoggerPtr log, Claims* claims = nullptr, RemovingStreams removing = {});

  // One pass over the data tree; logs what it deleted in the main log.
  PassResult Pass();
  // A pass now, then one every interval until stop; each result goes to observe.
  void Run(std::stop_token stop, std::chrono::seconds interval,
           const std::function<void(const PassResult&)>& observe = {});

 private:
  std::string dataDir_;
  Settings settings_;
  SpaceSource space_;
  support::Clock& clock_;
  support::log::LoggerPtr log_;
  Claims* claims_;
  RemovingStreams removing_;
  bool reportedSpaceError_ = false;
};

}  // namespace reader::retention
