#include "support/log/repeat.h"

#include <condition_variable>
#include <set>
#include <thread>

#include <fmt/format.h>

namespace support::log {
namespace {

// Entries told longer ago than this many windows, with nothing withheld, are forgotten.
constexpr int kForgetAfterWindows = 2;
constexpr size_t kPruneAbove = 64;

class RepeatTask {
 public:
  static RepeatTask& Get() {
    // Never destroyed: holders in other static objects may unregister during exit.
    static RepeatTask* task = new RepeatTask;
    return *task;
  }

  void Schedule(RepeatHolder* h) {
    {
      std::lock_guard lock(mu_);
      // A holder already registered is looked at on the next round anyway: waking the task per
      // withheld line would cost a switch per line of a flood.
      if (!holders_.insert(h).second) return;
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    }
    cv_.notify_one();
  }
  void Forget(RepeatHolder* h) {
    std::lock_guard lock(mu_);  // TellDue runs under mu_: none is running for h after this
    holders_.erase(h);
  }
  void Hold(int delta) {
    std::lock_guard lock(mu_);  // as in Forget: no pass is running once a hold is taken
    held_ += delta;
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !holders_.empty(); });
      cv_.wait_for(lock, kRepeatWindow / 4);
      if (held_ > 0) continue;
      for (auto it = holders_.begin(); it != holders_.end();) {
        it = (*it)->TellDue() ? std::next(it) : holders_.erase(it);
      }
    }
  }

  std::mutex mu_;  // guards holders_ and thread_; held while calling TellDue
  std::condition_variable cv_;
  std::set<RepeatHolder*> holders_;
  int held_ = 0;        // HoldRepeats alive
  std::thread thread_;  // runs for the life of the process
};

// The level element of a structured record.
std::string_view LevelOf(std::string_view record) {
  auto a = record.find('\t');
  if (a == std::string_view::npos) return {};
  auto b = record.find('\t', a + 1);
  return record.substr(a + 1, b == std::string_view::npos ? 0 : b - a - 1);
}

}  // namespace

RepeatGate::Verdict RepeatGate::Admit(const std::string& key, std::string_view line,
                                      Clock::TimePoint now) {
  prune(now);
  auto [it, fresh] = states_.try_emplace(key);
  State& s = it->second;
  if (fresh || now - s.Told >= window_) {
    Verdict v{true, s.Withheld == 0 ? 0 : s.Withheld + 1};
    if (s.Withheld > 0) --withheld_;
    s = State{now, 0, {}};
    return v;
  }
  if (s.Withheld++ == 0) ++withheld_;
  s.Last = std::string(line);
  return {false, 0};
}

std::vector<RepeatGate::Due> RepeatGate::TakeDue(Clock::TimePoint now) {
  std::vector<Due> due;
  if (withheld_ == 0) return due;
  for (auto& [key, s] : states_) {
    if (s.Withheld == 0 || now - s.Told < window_) continue;
    due.push_back({std::move(s.Last), s.Withheld});
    s = State{now, 0, {}};
    --withheld_;
  }
  return due;
}

void RepeatGate::prune(Clock::TimePoint now) {
  if (states_.size() <= kPruneAbove || now - lastPrune_ < window_) return;
  lastPrune_ = now;
  std::erase_if(states_, [&](const auto& kv) {
    return kv.second.Withheld == 0 && now - kv.second.Told >= kForgetAfterWindows * window_;
  });
}

void ScheduleRepeats(RepeatHolder* holder) { RepeatTask::Get().Schedule(holder); }
void ForgetRepeats(RepeatHolder* holder) { RepeatTask::Get().Forget(holder); }

HoldRepeats::HoldRepeats() { RepeatTask::Get().Hold(1); }
HoldRepeats::~HoldRepeats() { RepeatTask::Get().Hold(-1); }

std::string WithRepeatCount(std::string_view line, uint64_t repeated) {
  std::string suffix = fmt::format(" (repeated {} times)", repeated);
  size_t at = line.ends_with('\n') ? line.size() - 1 : line.size();
  // JSON text holds no raw tab, so the last tab of a record with fields opens them.
  if (line.substr(0, at).ends_with('}')) {
    auto tab = line.rfind('\t', at);
    if (tab != std::string_view::npos && line.substr(tab + 1).starts_with('{')) at = tab;
  }
  std::string out(line.substr(0, at));
  out += suffix;
  out += line.substr(at);
  return out;
}

RepeatSink::RepeatSink(std::shared_ptr<Sink> inner, Clock& clock)
    : inner_(std::move(inner)), clock_(clock) {}

RepeatSink::~RepeatSink() {
  ForgetRepeats(this);
  std::lock_guard lock(mu_);
  for (const auto& d : gate_.TakeDue(Clock::TimePoint::max())) {
    (void)inner_->Write(WithRepeatCount(d.Line, d.Repeated));
  }
}

support::Status RepeatSink::Write(std::string_view record) {
  std::string_view level = LevelOf(record);
  if (level != "WARN" && level != "ERROR") {
    std::lock_guard lock(mu_);
    return inner_->Write(record);
  }
  auto tab = record.find('\t');
  std::string key(record.substr(tab));
  support::Status st;
  bool schedule = false;
  {
    std::lock_guard lock(mu_);
    RepeatGate::Verdict v = gate_.Admit(key, record, clock_.Now());
    if (v.Tell) {
      st = inner_->Write(v.Repeated == 0 ? std::string(record)
                                         : WithRepeatCount(record, v.Repeated));
    }
    schedule = !v.Tell && gate_.HasWithheld();
  }
  if (schedule) ScheduleRepeats(this);
  return st;
}

bool RepeatSink::TellDue() {
  std::lock_guard lock(mu_);
  for (const auto& d : gate_.TakeDue(clock_.Now())) {
    (void)inner_->Write(WithRepeatCount(d.Line, d.Repeated));  // as lost as the record it counts
  }
  return gate_.HasWithheld();
}

}  // namespace support::log
