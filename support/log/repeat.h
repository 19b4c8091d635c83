// Repeats told once a window: the first occurrence of a line at once, later identical ones
// withheld and counted, and once the window has passed the last of them told with
// " (repeated N times)", N the occurrences since the last told line. A flood (a full disk, 25
// failed writes a second per camera) thus costs one line a second instead of drowning the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/clock.h"
#include "support/log/logger.h"

namespace support::log {

inline constexpr std::chrono::seconds kRepeatWindow{1};

// The counting, over keys the caller chooses. Not locked: its owner serialises calls.
class RepeatGate {
 public:
  explicit RepeatGate(Clock::Duration window = kRepeatWindow) : window_(window) {}

  struct Verdict {
    bool Tell = true;
    uint64_t Repeated = 0;
  };
  // An occurrence of key at now, whose line is line. Told (tell) when no line of key was told
  // within the window; then repeated counts the withheld occurrences since the last told line
  // plus this one (0 when none were withheld).
  Verdict Admit(const std::string& key, std::string_view line, Clock::TimePoint now);

  struct Due {
    std::string Line;  // the last withheld occurrence
    uint64_t Repeated = 0;
  };
  // Keys whose withheld occurrences have waited a window since the last told line at now: each
  // becomes told, with its last line and count. TimePoint::max() takes them all.
  std::vector<Due> TakeDue(Clock::TimePoint now);
  bool HasWithheld() const { return withheld_ > 0; }

 private:
  struct State {
    Clock::TimePoint Told;
    uint64_t Withheld = 0;
    std::string Last;
  };
  void prune(Clock::TimePoint now);

  Clock::Duration window_;
  std::unordered_map<std::string, State> states_;
  size_t withheld_ = 0;  // keys with withheld occurrences
  Clock::TimePoint lastPrune_{};
};

// Something holding withheld repeats, told by a process-wide task once their window passes.
class RepeatHolder {
 public:
  virtual ~RepeatHolder() = default;
  // Tells what is due; false when nothing is withheld any more.
  virtual bool TellDue() = 0;
};

// Registers holder with the task, which calls TellDue about every quarter window until it
// returns false. Call without holding a lock that TellDue takes.
void ScheduleRepeats(RepeatHolder* holder);
// Unregisters holder; once this returns, the task no longer calls it.
void ForgetRepeats(RepeatHolder* holder);

// For tests on a hand-driven clock: while one exists the process-wide task tells nothing, so the
// test alone decides when withheld repeats are told (by writing, TellDue or destruction).
class HoldRepeats {
 public:
  HoldRepeats();
  ~HoldRepeats();
  HoldRepeats(const HoldRepeats&) = delete;
  HoldRepeats& operator=(const HoldRepeats&) = delete;
};

// The line with " (repeated N times)" after its message: before the fields of a structured record
// ("\t{...}" at its end) or else before its final line feed.
std::string WithRepeatCount(std::string_view line, uint64_t repeated);

// A sink that withholds repeated WARN and ERROR records of the structured logger (the record
// minus its time is the key) and passes every other record through.
class RepeatSink : public Sink, public RepeatHolder {
 public:
  RepeatSink(std::shared_ptr<Sink> inner, Clock& clock = SystemClock());
  ~RepeatSink() override;

  support::Status Write(std::string_view record) override;
  bool TellDue() override;

 private:
  std::shared_ptr<Sink> inner_;
  Clock& clock_;
  std::mutex mu_;  // guards gate_ and orders writes to inner_
  RepeatGate gate_;
};

}  // namespace support::log
