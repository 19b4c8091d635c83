#include "media/h265/codecs.h"

#include <cstdio>

namespace h265 {

std::string CodecsString(const ProfileTierLevel& ptl) {
  std::string out = "hvc1.";
  // general_profile_space 1 to 3 as A to C; 0 has no letter (E.3).
  if (ptl.GeneralProfileSpace > 0) out += static_cast<char>('A' + ptl.GeneralProfileSpace - 1);
  // The flags in reverse order: general_profile_compatibility_flag[0] becomes the lowest bit.
  uint32_t reversed = 0;
  for (int j = 0; j < 32; ++j) {
    if (ptl.GeneralProfileCompatibilityFlags & (0x80000000u >> j)) reversed |= 1u << j;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%u.%X.%c%u", unsigned{ptl.GeneralProfileIdc}, reversed,
                ptl.GeneralTierFlag ? 'H' : 'L', unsigned{ptl.GeneralLevelIdc});
  out += buf;
  int last = -1;  // the last non-zero of the six constraint bytes
  for (int i = 0; i < 6; ++i) {
    if ((ptl.GeneralConstraintIndicatorFlags >> (40 - 8 * i)) & 0xFF) last = i;
  }
  for (int i = 0; i <= last; ++i) {
    std::snprintf(
        buf, sizeof buf, ".%X",
        static_cast<unsigned>((ptl.GeneralConstraintIndicatorFlags >> (40 - 8 * i)) & 0xFF));
    out += buf;
  }
  return out;
}

}  // namespace h265
