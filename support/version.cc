#include "support/version.h"

namespace support {

// ORV_VERSION is set for this file alone, so a new version recompiles one file.
std::string_view Version() { return ORV_VERSION; }

}  // namespace support
