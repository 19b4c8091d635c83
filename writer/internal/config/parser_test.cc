/*
 * Checks the cameras parser through its public functions, mostly with tables of a YAML text and
 * the exact map or message it must give. Messages are compared whole, so a change of wording or of
 * the line reported in the parser needs the same change here. The file tests work in a temporary
 * directory of their own, while the last test reads the file at the compiled-in path, which must
 * exist and parse.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "writer/internal/config/config.h"

namespace writer::config {
namespace {

namespace fs = std::filesystem;

// The expected entries are built by CameraConfig's implicit constructor from a string, so
// comparing them also checks that the flat form leaves the transport at kAuto and audio off.
TEST(ParseCamerasYAMLTest, AcceptsFlatMappingsOfText) {
  struct Case {
    const char* Yaml;
    CameraMap Want;
  } cases[] = {
      {"gate: rtsp://192.0.2.10:554/video-1\n", {{"gate", "rtsp://192.0.2.10:554/video-1"}}},
      {"gate: RTSPS://192.0.2.10/c\n", {{"gate", "RTSPS://192.0.2.10/c"}}},
      {"n: '554'\n", {{"n", "554"}}},  // quoted: text, left to the session to refuse
      {"a: rtsp://h/x\nb: rtsp://h/x\n", {{"a", "rtsp://h/x"}, {"b", "rtsp://h/x"}}},
      {"\"quoted label\": 'rtsp://u:p@h/c?x=1'\n", {{"quoted label", "rtsp://u:p@h/c?x=1"}}},
  };
  for (const auto& c : cases) {
    auto got = ParseCamerasYAMLText(c.Yaml);
    // ASSERT leaves the test at once, which matters here: after a failed parse there is no map for
    // the next line to read.
    ASSERT_TRUE(got) << c.Yaml << ": " << got.error().Text();
    EXPECT_EQ(*got, c.Want) << c.Yaml;
  }
}

TEST(ParseCamerasYAMLTest, AcceptsTheMappingFormBesideTheFlatOne) {
  // Sets all three fields, so a row also states what the YAML leaves out: a lone url must give
  // kAuto and no audio.
  auto cam = [](std::string url, CameraTransport t, bool audio) {
    CameraConfig c(std::move(url));
    c.Transport = t;
    c.Audio = audio;
    return c;
  };
  using enum CameraTransport;
  // The rows vary the order of keys, flow and block style and the case of the transport, and put a
  // mapping beside a flat entry in one file.
  struct Case {
    const char* Yaml;
    CameraMap Want;
  } cases[] = {
      {"gate: {url: rtsp://h/a}\n", {{"gate", cam("rtsp://h/a", kAuto, false)}}},
      {"gate: {url: rtsp://h/a, transport: tcp}\n", {{"gate", cam("rtsp://h/a", kTCP, false)}}},
      {"gate:\n  url: rtsp://h/a\n  transport: UDP\n  audio: true\n",
       {{"gate", cam("rtsp://h/a", kUDP, true)}}},
      {"gate: {transport: auto, url: 'rtsp://u:p@h/a', audio: false}\nyard: rtsp://h/b\n",
       {{"gate", cam("rtsp://u:p@h/a", kAuto, false)}, {"yard", cam("rtsp://h/b", kAuto, false)}}},
  };
  for (const auto& c : cases) {
    auto got = ParseCamerasYAMLText(c.Yaml);
    ASSERT_TRUE(got) << c.Yaml << ": " << got.error().Text();
    EXPECT_EQ(*got, c.Want) << c.Yaml;
  }
}

TEST(ParseCamerasYAMLTest, RefusesAnythingElse) {
  struct Case {
    const char* Yaml;
    const char* Want;
  } cases[] = {
      {"gate: {host: h}\n",
       "yaml: line 1: camera \"gate\": unknown key \"host\" (url, transport and audio are known)"},
      {"gate: {url: rtsp://h/a, transport: quic}\n",
       "yaml: line 1: camera \"gate\": the transport must be udp, tcp or auto"},
      {"gate: {url: rtsp://h/a, audio: 1}\n",
       "yaml: line 1: camera \"gate\": audio must be true or false"},
      {"gate: {transport: tcp}\n", "yaml: line 1: camera \"gate\": no url"},
      {"gate: {url: ''}\n", "yaml: line 1: camera \"gate\": the address is empty"},
      {"gate: {url: [rtsp://h/a]}\n", "yaml: line 1: camera \"gate\": the url must be text"},
      {"gate: {url: rtsp://h/a, url: rtsp://h/b}\n",
       "yaml: line 1: camera \"gate\": key \"url\" is given twice"},
      {"gate:\n  - rtsp://h/a\n",
       "yaml: line 2: camera \"gate\" must be an address or a mapping with a url"},
      {"a: rtsp://h/1\nb: rtsp://h/2\na: rtsp://h/3\n",
       "yaml: line 3: camera label \"a\" is defined twice"},
      {"- rtsp://h/1\n",
       "yaml: line 1: the cameras file must be a mapping of camera labels to "
       "addresses"},
      {"just text\n",
       "yaml: line 1: the cameras file must be a mapping of camera labels to "
       "addresses"},
      {"[a, b]: rtsp://h/1\n", "yaml: line 1: a camera label must be text"},
      // Nothing to record is a mistake, and so is a value that is no RTSP address.
      {"", "yaml: the cameras file lists no cameras"},
      {"# only a comment\n", "yaml: the cameras file lists no cameras"},
      {"'': rtsp://h/1\n", "yaml: line 1: a camera label must not be empty"},
      {"n: 554\n", "yaml: line 1: camera \"n\": the address must be text"},
      {"t: true\n", "yaml: line 1: camera \"t\": the address must be text"},
      {"empty:\n", "yaml: line 1: camera \"empty\": the address is missing"},
      {"nul: ~\n", "yaml: line 1: camera \"nul\": the address is missing"},
      {"e: ''\n", "yaml: line 1: camera \"e\": the address is empty"},
      {"gate: {url: 5}\n", "yaml: line 1: camera \"gate\": the address must be text"},
  };
  for (const auto& c : cases) {
    auto got = ParseCamerasYAMLText(c.Yaml);
    ASSERT_FALSE(got) << c.Yaml;
    EXPECT_EQ(got.error().Text(), c.Want);
  }
  // An address in the wrong place never reaches the message.
  for (const char* yaml : {"gate: {rtsp://admin:s3cret@h/a}\n",
                           "gate: {url: rtsp://h/a, transport: rtsp://admin:s3cret@h/a}\n",
                           "gate: {url: rtsp://h/a, 'admin:s3cret': x}\n"}) {
    // The password stands once in a lone key, once as the transport and once in a quoted key. Both
    // keys contain a ':' and are reported as "of another form"; the transport's message lists only
    // the accepted words.
    auto got = ParseCamerasYAMLText(yaml);
    ASSERT_FALSE(got) << yaml;
    EXPECT_EQ(got.error().Text().find("s3cret"), std::string::npos) << got.error().Text();
    // The label must still be there, so that the reader can find the entry without seeing its
    // value.
    EXPECT_NE(got.error().Text().find("camera \"gate\""), std::string::npos) << got.error().Text();
  }
  auto bad = ParseCamerasYAMLText("gate: [unclosed\n");
  ASSERT_FALSE(bad);
  // Only the start is compared, because the rest is yaml-cpp's own wording and position.
  EXPECT_TRUE(bad.error().Text().starts_with("yaml: yaml-cpp: error at line"))
      << bad.error().Text();
}

TEST(ParseCamerasYAMLTest, FileErrorsAreTheSystemsOwn) {
  // The process id keeps test programs that run at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("orv_cfg_" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto missing = ParseCamerasYAMLFile((dir / "none.yaml").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "open " + (dir / "none.yaml").string() + ": No such file or directory");
  auto directory = ParseCamerasYAMLFile(dir.string());
  ASSERT_FALSE(directory);
  // The message says "read", not "open", because opening a directory read-only succeeds and it is
  // fstat that shows what it is.
  EXPECT_EQ(directory.error().Text(), "read " + dir.string() + ": Is a directory");
  // The unnamed stream is closed at the end of this statement, so the text is in the file before
  // it is parsed.
  std::ofstream(dir / "ok.yaml") << "cam: rtsp://127.0.0.1/c\n";
  auto ok = ParseCamerasYAMLFile((dir / "ok.yaml").string());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at("cam").URL, "rtsp://127.0.0.1/c");
  fs::remove_all(dir);
}

TEST(ParseCamerasYAMLTest, CompiledInPathIsTheOneRead) {
  // An absolute path makes the result independent of the directory the test is started from.
  EXPECT_TRUE(fs::path(Cameras).is_absolute());
  auto got = ParseCamerasYAML();
  ASSERT_TRUE(got) << got.error().Text();
  // A camera added to that file needs a new count here.
  EXPECT_EQ(got->size(), 1u);  // the example file of the source tree
}

}  // namespace
}  // namespace writer::config
