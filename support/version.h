// The version of this build, as the programs print it for --version.
#pragma once

#include <string_view>

namespace support {

std::string_view Version();

}  // namespace support
