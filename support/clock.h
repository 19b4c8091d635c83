// Time as the programs see it: wall-clock "now", a monotonic reading and sleeping. Production code
// uses SystemClock(); tests inject a ManualClock so that minute boundaries and pauses pass in
// microseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <stop_token>
#include <string>

namespace support {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Duration = std::chrono::nanoseconds;
  using MonoPoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Never steps: the wall clock's steps show against it.
  virtual MonoPoint Monotonic() const = 0;
  virtual void SleepFor(Duration d) = 0;
  // Sleeps for d unless stop is requested first; false when it was.
  virtual bool SleepFor(Duration d, std::stop_token stop) {
    if (stop.stop_requested()) return false;
    SleepFor(d);
    return !stop.stop_requested();
  }
};

// The process-wide real clock.
Clock& SystemClock();

// Broken-down local time of t, following the TZ environment variable like localtime_r.
std::tm LocalTime(Clock::TimePoint t);
// Offset of local time from UTC at t, in seconds east of Greenwich.
long UtcOffsetSeconds(Clock::TimePoint t);

// A duration in hours, minutes and seconds with unit letters, the shortest exact form:
// "37.5s", "1m0s", "1h0m0s", "500ms", "1.5µs", "0s".
std::string FormatDuration(Clock::Duration d);

// A clock that moves only when told to. SleepFor advances the clock by the requested time
// (so code under test never blocks), and records how long it was asked to sleep.
class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start) : now_(start) {}
  using Clock::SleepFor;
  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  MonoPoint Monotonic() const override {
    std::lock_guard lock(mu_);
    return mono_;
  }
  void SleepFor(Duration d) override {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    mono_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    slept_ += d;
  }
  void Advance(Duration d) { SleepFor(d); }
  // Sets the wall clock by d, as an administrator or NTP would; the monotonic reading stays.
  void Step(Duration d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  Duration Slept() const {
    std::lock_guard lock(mu_);
    return slept_;
  }

 private:
  mutable std::mutex mu_;  // guards now_, mono_ and slept_
  TimePoint now_;
  MonoPoint mono_{};
  Duration slept_{0};
};

// The first whole multiple of period on the clock's time scale after t.
Clock::TimePoint NextBoundary(Clock::TimePoint t, Clock::Duration period);

// Boundaries of a period on the wall clock, followed through steps of that clock. Between two
// looks the wall clock should advance as the monotonic one does; when it does not (set by hand,
// by NTP, or the machine slept), the boundaries missed or repeated are not ticked: the ticker
// only aligns to the next boundary of the new time.
class PeriodTicker {
 public:
  // Differences below this are drift and sleep jitter, not a step.
  static constexpr Clock::Duration kStepTolerance = std::chrono::seconds(1);

  PeriodTicker(Clock::Duration period, Clock::TimePoint wall, Clock::MonoPoint mono);
  // True when a boundary has passed since the last look.
  bool Due(Clock::TimePoint wall, Clock::MonoPoint mono);
  // The boundary that will tick next.
  Clock::TimePoint Next() const { return next_; }

 private:
  Clock::Duration period_;
  Clock::TimePoint next_;
  Clock::TimePoint lastWall_;
  Clock::MonoPoint lastMono_;
};

}  // namespace support
