// Names of an H.265 stream for players and containers.
#pragma once

#include <string>

#include "media/h265/parameter_sets.h"

namespace h265 {

// The codecs parameter of RFC 6381 for an `hvc1` track, as ISO/IEC 14496-15 Annex E lays it
// out: "hvc1.<profile space letter><profile>.<compatibility flags, bits reversed, in hex>.
// <tier letter><level>.<constraint bytes in hex>", trailing zero constraint bytes left out.
// Main at level 3.1, progressive: "hvc1.1.6.L93.B0".
std::string CodecsString(const ProfileTierLevel& ptl);

}  // namespace h265
