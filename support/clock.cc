/*
 * Reads and waits on the system clocks, tells when a wall-clock period has rolled over, and writes
 * durations as text. PeriodTicker is polled: Due compares how far wall and monotonic time moved
 * since the previous call, so both readings should be taken together. NextBoundary gives it the
 * next moment to wait for.
 */
#include "support/clock.h"

#include <thread>

#include <fmt/format.h>

namespace support {
namespace {

class RealClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  MonoPoint Monotonic() const override { return std::chrono::steady_clock::now(); }
  void SleepFor(Duration d) override { std::this_thread::sleep_for(d); }
  bool SleepFor(Duration d, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is always false, so the wait ends by timeout or stop request. The result is
    // true only if no stop was requested by then.
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  }
};

// The digits of v / 10^prec with trailing zeros (and a bare point) removed.
std::string Fraction(uint64_t v, int prec) {
  uint64_t unit = 1;
  for (int i = 0; i < prec; ++i) unit *= 10;
  std::string out = std::to_string(v / unit);
  uint64_t frac = v % unit;
  if (frac == 0) return out;
  // Padding to prec digits keeps leading zeros: 1005 with prec 3 gives "1.005", not "1.5".
  std::string digits = fmt::format("{:0{}}", frac, prec);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

Clock::TimePoint NextBoundary(Clock::TimePoint t, Clock::Duration period) {
  auto since = std::chrono::duration_cast<Clock::Duration>(t.time_since_epoch());
  auto into = since % period;
  // The remainder of a negative time is negative. With a period of 60 s, -5 s gives 55 and the
  // boundary 0; 120 s, already on a boundary, gives 180. The period must not be zero.
  if (into < Clock::Duration::zero()) into += period;  // before the epoch
  return t - std::chrono::duration_cast<Clock::TimePoint::duration>(into) +
         std::chrono::duration_cast<Clock::TimePoint::duration>(period);
}

PeriodTicker::PeriodTicker(Clock::Duration period, Clock::TimePoint wall, Clock::MonoPoint mono)
    : period_(period), next_(NextBoundary(wall, period)), lastWall_(wall), lastMono_(mono) {}

bool PeriodTicker::Due(Clock::TimePoint wall, Clock::MonoPoint mono) {
  auto wallMoved = std::chrono::duration_cast<Clock::Duration>(wall - lastWall_);
  auto monoMoved = std::chrono::duration_cast<Clock::Duration>(mono - lastMono_);
  lastWall_ = wall;
  lastMono_ = mono;
  auto skew = wallMoved - monoMoved;
  // A gap between the two movements means the wall clock was set. The boundary is then recomputed
  // from the new time, without a tick.
  if (skew > kStepTolerance || skew < -kStepTolerance) {
    next_ = NextBoundary(wall, period_);
    return false;
  }
  if (wall < next_) return false;
  // Late by more than a period (a stalled task): still one tick, never a burst.
  next_ = NextBoundary(wall, period_);
  return true;
}

std::tm LocalTime(Clock::TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

long UtcOffsetSeconds(Clock::TimePoint t) { return LocalTime(t).tm_gmtoff; }

std::string FormatDuration(Clock::Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Adding 1 before negating avoids overflow for the smallest int64, which has no positive
  // counterpart.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (u < 1'000) return sign + std::to_string(u) + "ns";
  if (u < 1'000'000) return sign + Fraction(u, 3) + "µs";
  if (u < 1'000'000'000) return sign + Fraction(u, 6) + "ms";
  uint64_t secsNs = u % 60'000'000'000ull;
  uint64_t mins = u / 60'000'000'000ull;
  std::string out = Fraction(secsNs, 9) + "s";
  if (mins == 0) return sign + out;
  // Minutes and hours are put in front of the seconds: 3661.5 s becomes "1.5s", "1m1.5s", then
  // "1h1m1.5s".
  out = std::to_string(mins % 60) + "m" + out;
  if (mins < 60) return sign + out;
  return sign + std::to_string(mins / 60) + "h" + out;
}

}  // namespace support
