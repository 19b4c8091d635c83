// Test helpers: a temporary tree, a logger whose records can be read back, golden files.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/clock.h"
#include "support/log/capture_testing.h"
#include "support/testing/golden.h"

namespace camcore::gen::test {

using support::log::test::CaptureSink;

// Owns a directory of its own for as long as it lives; paths given to its methods are relative to
// it.
class TempTree {
 public:
  TempTree() {
    // mkdtemp writes the unique name over the X characters, so it needs a string that can be
    // changed.
    std::string pattern = (std::filesystem::temp_directory_path() / "gen_test_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = pattern;
  }
  ~TempTree() {
    std::error_code ec;
    // The overload with an error code doesn't throw, which a destructor must not do.
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  // Creates the file (and its parents) holding text.
  void File(const std::filesystem::path& rel, std::string_view text = "") const {
    std::filesystem::create_directories((root_ / rel).parent_path());
    // The stream is a temporary and closes at the end of the statement, so the text is in the file
    // before the caller goes on. An existing file is replaced.
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  void Dir(const std::filesystem::path& rel) const {
    std::filesystem::create_directories(root_ / rel);
  }

 private:
  std::filesystem::path root_;
};

// A file that can't be opened reads as an empty string, the same as an empty file.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Compares with camcore/core/gen/testdata/<name> (ORV_UPDATE_GOLDEN=1 rewrites it).
inline void ExpectGolden(const std::string& name, const std::string& text) {
  EXPECT_EQ(support::test::CompareGolden("camcore/core/gen/testdata/" + name, text), "");
}

// 2025-04-01 12:00:00 UTC.
inline support::Clock::TimePoint FixedStart() {
  return std::chrono::sys_days{std::chrono::year{2025} / 4 / 1} + std::chrono::hours{12};
}

}  // namespace camcore::gen::test
