/*
 * Checks the command-line parser through Evaluate, from the argument list to exit status, texts
 * and written values. MakeParser binds the options to the fields of a Settings, and Parse runs one
 * argument list against them. Results arrive through pointers, so a test creates its Settings
 * first and reads the fields after the call.
 */
#include "support/flags.h"

#include <gtest/gtest.h>

namespace support::flags {
namespace {

struct Settings {
  std::string Path = "/etc/a.yaml";
  int64_t Port = 9110;
  double Percent = 5;
  uint64_t Floor = uint64_t{1} << 30;
  bool Keep = false;
};

// The returned parser holds the addresses of the fields of s, so s must still exist when it
// parses.
Parser MakeParser(Settings& s) {
  Parser p("prog", "Does a thing.");
  p.Text("cameras", "PATH", "cameras file", &s.Path);
  p.Int("metrics-port", "N", "port of /metrics", &s.Port, 0, 65535);
  p.Number("min-free-percent", "P", "free space to keep", &s.Percent, 0, 100);
  p.Size("min-free-size", "SIZE", "free space to keep at least", &s.Floor);
  p.Switch("keep", "keep everything", &s.Keep);
  return p;
}

Outcome Parse(Settings& s, std::vector<const char*> args) {
  // args is a copy, so the program name that Evaluate expects first can go in front: {"--keep"}
  // runs with argc 2.
  args.insert(args.begin(), "prog");
  Parser p = MakeParser(s);
  return p.Evaluate(static_cast<int>(args.size()), args.data(), "1.2.3");
}

TEST(Flags, NoArgumentsKeepsEveryDefault) {
  Settings s;
  Outcome o = Parse(s, {});
  EXPECT_FALSE(o.Exit);
  EXPECT_EQ(o.Out + o.Err, "");
  EXPECT_EQ(s.Path, "/etc/a.yaml");
  EXPECT_EQ(s.Port, 9110);
  EXPECT_EQ(s.Percent, 5);
  EXPECT_EQ(s.Floor, uint64_t{1} << 30);
  EXPECT_FALSE(s.Keep);
}

TEST(Flags, ValuesInBothFormsAndSizeSuffixes) {
  Settings s;
  // In the two-argument form the '=' inside the path belongs to the value. Port 0 is the lower
  // bound and is allowed.
  Outcome o = Parse(s, {"--cameras", "/x=y.yaml", "--metrics-port=0", "--min-free-percent", "2.5",
                        "--min-free-size=512M", "--keep"});
  EXPECT_FALSE(o.Exit) << o.Err;
  EXPECT_TRUE(s.Keep);
  EXPECT_EQ(s.Path, "/x=y.yaml");
  EXPECT_EQ(s.Port, 0);
  EXPECT_EQ(s.Percent, 2.5);
  EXPECT_EQ(s.Floor, uint64_t{512} << 20);

  // Each text is parsed to bytes and formatted back to the same text. The last is the largest
  // whole number of T that fits: 16777215 * 2^40 is 2^64 - 2^40, and one T more would overflow.
  struct Case {
    const char* Text;
    uint64_t Bytes;
  } sizes[] = {{"0", 0},
               {"100", 100},
               {"1K", 1024},
               {"3G", uint64_t{3} << 30},
               {"2T", uint64_t{2} << 40},
               {"16777215T", uint64_t{16777215} << 40}};
  for (const auto& c : sizes) {
    Settings t;
    EXPECT_FALSE(Parse(t, {"--min-free-size", c.Text}).Exit) << c.Text;
    EXPECT_EQ(t.Floor, c.Bytes) << c.Text;
    EXPECT_EQ(FormatSize(c.Bytes), c.Text);
  }
}

TEST(Flags, BadArgumentsEndWithStatusTwoAndAHint) {
  // "-1" after an option is taken as its value and then fails the range. "nan" must fail too,
  // although comparisons such as nan < 0 and nan > 100 are both false.
  struct Case {
    std::vector<const char*> Args;
    const char* Error;
  } cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--metrics-port"}, "option --metrics-port needs a value"},
      {{"--metrics-port", "x1"}, "option --metrics-port: not an integer: \"x1\""},
      {{"--metrics-port", "65536"}, "option --metrics-port: out of range 0..65535: \"65536\""},
      {{"--metrics-port", "-1"}, "option --metrics-port: out of range 0..65535: \"-1\""},
      {{"--min-free-percent", "101"}, "option --min-free-percent: out of range 0..100: \"101\""},
      {{"--min-free-percent", "nan"}, "option --min-free-percent: out of range 0..100: \"nan\""},
      {{"--min-free-size", "1X"}, "option --min-free-size: not a size"},
      {{"--min-free-size", "G"}, "option --min-free-size: not a size"},
      {{"--min-free-size", "16777216T"}, "option --min-free-size: not a size"},
      {{"--min-free-size", "-1"}, "option --min-free-size: not a size"},
      {{"cameras.yaml"}, "unexpected argument \"cameras.yaml\""},
      {{"--"}, "unexpected argument \"--\""},
      {{"--help=yes"}, "option --help: takes no value"},
      {{"--keep=1"}, "option --keep: takes no value"},
  };
  for (const auto& c : cases) {
    Settings s;
    Outcome o = Parse(s, c.Args);
    SCOPED_TRACE(c.Error);
    // An empty Exit is unequal to 2, so this also fails if the program would run on.
    EXPECT_EQ(o.Exit, 2);
    EXPECT_EQ(o.Out, "");
    EXPECT_TRUE(o.Err.starts_with(std::string("prog: ") + c.Error)) << o.Err;
    EXPECT_TRUE(o.Err.ends_with("\nTry 'prog --help' for more information.\n")) << o.Err;
    // A rejected port, such as 65536, must not have been written.
    EXPECT_EQ(s.Port, 9110);
  }
}

TEST(Flags, HelpListsEveryOptionWithItsDefaultAndVersionPrintsOneLine) {
  Settings s;
  // The port is set to 1 before --help, yet the text must show 9110, the value from before
  // parsing.
  Outcome help = Parse(s, {"--metrics-port", "1", "--help"});
  EXPECT_EQ(help.Exit, 0);
  EXPECT_EQ(help.Err, "");
  EXPECT_EQ(help.Out,
            "Usage: prog [OPTION]...\n"
            "Does a thing.\n"
            "\n"
            "Options:\n"
            "  --cameras PATH        cameras file (default: /etc/a.yaml)\n"
            "  --metrics-port N      port of /metrics (default: 9110)\n"
            "  --min-free-percent P  free space to keep (default: 5)\n"
            "  --min-free-size SIZE  free space to keep at least (default: 1G)\n"
            "  --keep                keep everything\n"
            "  --help                print this text and exit\n"
            "  --version             print the version and exit\n");
  Outcome version = Parse(s, {"--version"});
  EXPECT_EQ(version.Exit, 0);
  EXPECT_EQ(version.Out, "prog 1.2.3\n");
}

}  // namespace
}  // namespace support::flags
