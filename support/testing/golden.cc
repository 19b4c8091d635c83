/*
 * Compares a test's output with a kept file, or overwrites that file when the environment asks for
 * it. The outcome travels as a string, empty for success, which a test can print as its failure
 * message.
 */
#include "support/testing/golden.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace support::test {

bool UpdatingGolden() {
  const char* v = std::getenv("ORV_UPDATE_GOLDEN");
  // Only the exact value 1 switches rewriting on; an unset variable, 0 or true leaves the
  // comparison in force.
  return v != nullptr && std::string_view(v) == "1";
}

std::string CompareGolden(std::string_view relPath, std::span<const unsigned char> actual) {
  const char* root = std::getenv("ORV_SOURCE_DIR");
  if (root == nullptr) return "ORV_SOURCE_DIR is not set";
  const std::string path = std::string(root) + "/" + std::string(relPath);
  if (UpdatingGolden()) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(actual.data()),
              static_cast<std::streamsize>(actual.size()));
    return out ? "" : "cannot rewrite " + path;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot read " + path + " (ORV_UPDATE_GOLDEN=1 writes it)";
  std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The scan stops at the shorter length: when 10 bytes are a prefix of 12, the reported offset is
  // 10, and the size test below tells that from a match.
  const size_t n = std::min(want.size(), actual.size());
  size_t i = 0;
  while (i < n && static_cast<unsigned char>(want[i]) == actual[i]) ++i;
  if (i == n && want.size() == actual.size()) return "";
  return path + ": " + std::to_string(actual.size()) + " bytes against " +
         std::to_string(want.size()) + " kept, first difference at offset " + std::to_string(i) +
         " (ORV_UPDATE_GOLDEN=1 rewrites it after a deliberate change)";
}

std::string CompareGolden(std::string_view relPath, std::string_view actual) {
  return CompareGolden(
      relPath, std::span(reinterpret_cast<const unsigned char*>(actual.data()), actual.size()));
}

}  // namespace support::test
