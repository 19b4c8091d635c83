// Deleting the oldest recorded minutes: those older than the days to keep (of stopped cameras
// too), and, while the storage file system has less free space than its floor, the oldest of all
// cameras, until it has enough. A minute is its transport stream and, where it is still there, its
// segment file, deleted together, oldest first by the time in their names. Never deleted: a minute
// younger than two periods, by its name or by the last write to its files (a writer may still be
// filling it).
//
// Free space is looked at every check interval (statvfs is cheap); the write rate measured between
// looks tells how much the next interval will take, and a pass runs as soon as free space falls
// under the floor plus that, so the floor holds at any write rate. A pass costs the minutes it
// deletes, whatever the size of the archive: each directory is listed once and its oldest minutes
// kept in order; when they are all gone, the next come from the directory's archive (its kept
// list and the segment files it published nothing for), merged with the segment-only minutes the
// listing found, so that a directory is listed again only when it has no archive, or when the
// floor cannot be held with what is known.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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
  std::chrono::seconds Period{60};        // of a segment file
  std::chrono::seconds CheckInterval{5};  // between looks at the free space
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

// The n oldest minutes an archive keeps for a resolution directory, oldest first, and the segment
// files it published nothing for, as file names; nothing when it keeps no list for it.
using KnownMinutes = std::function<std::optional<std::vector<std::string>>(
    const std::string& camera, const std::string& resolution, size_t n)>;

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
  uint64_t Headroom = 0;    // what the measured write rate takes until the next look
  bool BelowFloor = false;  // still under the floor when nothing more could go
};

class Retention {
 public:
  Retention(std::string dataDir, Settings settings, SpaceSource space, support::Clock& clock,
            support::log::LoggerPtr log, Claims* claims = nullptr, RemovingStreams removing = {},
            KnownMinutes known = {});

  // One pass over the data tree; logs what it deleted in the main log.
  PassResult Pass();
  // One look at the free space: a pass when it is under the floor plus the headroom, or when
  // ageInterval has gone by since the last pass that ran for age.
  PassResult Check(std::chrono::seconds ageInterval);
  // A pass now, then a look every check interval until stop (a pass by age every interval);
  // each result goes to observe.
  void Run(std::stop_token stop, std::chrono::seconds interval,
           const std::function<void(const PassResult&)>& observe = {});

  struct Minute {
    support::Clock::TimePoint Time;
    int64_t Number = 0;
    std::string Stem;
  };

 private:
  struct Dir {
    std::string Camera, Resolution;
    std::deque<Minute> Oldest;  // by time and number
    bool Listed = false;        // since the last time the floor could not be held
    // Segment-only minutes the listing found beyond Oldest (the archive does not list them);
    // complete unless there were too many to hold.
    std::deque<Minute> Loose;
    bool LooseComplete = false;
  };
  struct Candidate {
    Dir* From;
    size_t At;
  };
  PassResult pass(const support::Result<Space>& space, uint64_t headroom);
  void refresh();
  std::vector<Candidate> choose(uint64_t need, PassResult& r);
  bool deletable(const Dir& d, const Minute& m, support::Clock::TimePoint youngest);
  void remove(std::vector<Candidate>& chosen, PassResult& r);
  void report(const PassResult& r);

  std::string dataDir_;
  Settings settings_;
  SpaceSource space_;
  support::Clock& clock_;
  support::log::LoggerPtr log_;
  Claims* claims_;
  RemovingStreams removing_;
  KnownMinutes known_;
  bool reportedSpaceError_ = false;
  std::map<std::pair<std::string, std::string>, Dir> dirs_;
  // The write rate between looks, and what the last look saw.
  double bytesPerSecond_ = 0;
  std::optional<uint64_t> lastFree_;
  support::Clock::MonoPoint lastLook_{};
  uint64_t freedSinceLook_ = 0;
  std::optional<support::Clock::MonoPoint> lastAgePass_;
};

}  // namespace reader::retention
