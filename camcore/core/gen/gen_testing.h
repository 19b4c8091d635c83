// Test helpers: a temporary tree, a logger whose records can be read back, golden files.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/clock.h"
#include "support/log/logger.h"

namespace gen::test {

// A record split into its level, message and the rest (fields).
struct Record {
  std::string level;
  std::string message;
  std::string fields;
};

class CaptureSink : public support::log::Sink {
 public:
  support::Status Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(record);
    return {};
  }
  std::vector<Record> Records() const {
    std::lock_guard lock(mu_);
    std::vector<Record> out;
    for (const auto& line : lines_) {
      std::vector<std::string> parts;
      std::stringstream in(line.substr(0, line.size() - 1));
      for (std::string p; std::getline(in, p, '\t');) parts.push_back(p);
      parts.resize(5);
      out.push_back({parts[1], parts[3], parts[4]});
    }
    return out;
  }
  // How many records have this message.
  int Count(std::string_view message) const {
    int n = 0;
    for (const auto& r : Records()) n += r.message == message;
    return n;
  }

 private:
  mutable std::mutex mu_;  // guards lines_; the master playlist thread logs too
  std::vector<std::string> lines_;
};

class TempTree {
 public:
  TempTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "gen_test_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = pattern;
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  // Creates the file (and its parents) holding text.
  void File(const std::filesystem::path& rel, std::string_view text = "") const {
    std::filesystem::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  void Dir(const std::filesystem::path& rel) const {
    std::filesystem::create_directories(root_ / rel);
  }

 private:
  std::filesystem::path root_;
};

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Compares with camcore/core/gen/testdata/<name>; ORV_UPDATE_GOLDEN=1 rewrites the file instead.
inline void ExpectGolden(const std::string& name, const std::string& text) {
  const char* root = std::getenv("ORV_SOURCE_DIR");
  ASSERT_NE(root, nullptr) << "ORV_SOURCE_DIR is not set";
  std::string path = std::string(root) + "/camcore/core/gen/testdata/" + name;
  if (std::getenv("ORV_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << "missing golden file " << path;
  EXPECT_EQ(text, ReadFile(path)) << "golden file " << name;
}

// 2025-04-01 12:00:00 UTC.
inline support::Clock::TimePoint FixedStart() {
  return std::chrono::sys_days{std::chrono::year{2025} / 4 / 1} + std::chrono::hours{12};
}

}  // namespace gen::test
