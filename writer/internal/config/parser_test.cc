#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "writer/internal/config/config.h"

namespace writer::config {
namespace {

namespace fs = std::filesystem;

TEST(ParseCamerasYAMLTest, AcceptsFlatMappingsOfText) {
  struct Case {
    const char* yaml;
    CameraMap want;
  } cases[] = {
      {"", {}},
      {"# only a comment\n", {}},
      {"gate: rtsp://192.0.2.10:554/video-1\n", {{"gate", "rtsp://192.0.2.10:554/video-1"}}},
      {"a: rtsp://h/x\nb: rtsp://h/x\n", {{"a", "rtsp://h/x"}, {"b", "rtsp://h/x"}}},
      {"\"quoted label\": 'rtsp://u:p@h/c?x=1'\n", {{"quoted label", "rtsp://u:p@h/c?x=1"}}},
      {"n: 554\n", {{"n", "554"}}},
      {"empty:\n", {{"empty", ""}}},
  };
  for (const auto& c : cases) {
    auto got = ParseCamerasYAMLText(c.yaml);
    ASSERT_TRUE(got) << c.yaml << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.yaml;
  }
}

TEST(ParseCamerasYAMLTest, RefusesAnythingElse) {
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"gate: {host: h}\n", "yaml: line 1: the address of camera \"gate\" must be text"},
      {"gate:\n  - rtsp://h/a\n", "yaml: line 2: the address of camera \"gate\" must be text"},
      {"a: rtsp://h/1\nb: rtsp://h/2\na: rtsp://h/3\n",
       "yaml: line 3: camera label \"a\" is defined twice"},
      {"- rtsp://h/1\n", "yaml: line 1: the cameras file must be a mapping of camera labels to "
                         "addresses"},
      {"just text\n", "yaml: line 1: the cameras file must be a mapping of camera labels to "
                      "addresses"},
      {"[a, b]: rtsp://h/1\n", "yaml: line 1: a camera label must be text"},
  };
  for (const auto& c : cases) {
    auto got = ParseCamerasYAMLText(c.yaml);
    ASSERT_FALSE(got) << c.yaml;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  auto bad = ParseCamerasYAMLText("gate: [unclosed\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("yaml: yaml-cpp: error at line")) << bad.error().Text();
}

TEST(ParseCamerasYAMLTest, FileErrorsAreTheSystemsOwn) {
  fs::path dir = fs::temp_directory_path() / ("orv_cfg_" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto missing = ParseCamerasYAMLFile((dir / "none.yaml").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + (dir / "none.yaml").string() +
                                        ": No such file or directory");
  auto directory = ParseCamerasYAMLFile(dir.string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Text(), "read " + dir.string() + ": Is a directory");
  std::ofstream(dir / "ok.yaml") << "cam: rtsp://127.0.0.1/c\n";
  auto ok = ParseCamerasYAMLFile((dir / "ok.yaml").string());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at("cam"), "rtsp://127.0.0.1/c");
  fs::remove_all(dir);
}

TEST(ParseCamerasYAMLTest, CompiledInPathIsTheOneRead) {
  EXPECT_TRUE(fs::path(Cameras).is_absolute());
  auto got = ParseCamerasYAML();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), 1u);  // the example file of the source tree
}

}  // namespace
}  // namespace writer::config
