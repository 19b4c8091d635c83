// Golden files: output compared with bytes kept in the repository. With ORV_UPDATE_GOLDEN=1 in
// the environment the comparison rewrites the kept file instead, for a deliberate change.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace support::test {

// Compares actual with <source dir>/<relPath>. Returns an empty string when they are equal or
// the file was rewritten, else what differs (sizes and the first differing offset).
std::string CompareGolden(std::string_view relPath, std::span<const unsigned char> actual);
std::string CompareGolden(std::string_view relPath, std::string_view actual);

// Whether a run rewrites golden files.
bool UpdatingGolden();

}  // namespace support::test
