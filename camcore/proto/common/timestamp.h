// The timestamp text of every file name the programs make: local time as
// "HH-MM-SS_DD-MM-YYYY" (14:05:00 on 1 April 2025 is "14-05-00_01-04-2025").
#pragma once

#include <string>

#include "support/clock.h"

namespace camcore::common {

std::string TimestampText(support::Clock::TimePoint t);

}  // namespace camcore::common
