/*
 * Renders a clock time as fixed-width local-time text for file names.
 */
#include "camcore/proto/common/timestamp.h"

#include <fmt/format.h>

namespace camcore::common {

std::string TimestampText(support::Clock::TimePoint t) {
  std::tm tm = support::LocalTime(t);
  // tm_mon counts from 0 and tm_year from 1900, so April 2025 arrives as 3 and 125.
  return fmt::format("{:02}-{:02}-{:02}_{:02}-{:02}-{:04}", tm.tm_hour, tm.tm_min, tm.tm_sec,
                     tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
}

}  // namespace camcore::common
