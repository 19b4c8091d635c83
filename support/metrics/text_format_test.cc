/*
 * Pins the exact text of numbers, escapes and whole families. The number and escape tables print
 * the input of a failing row, so it can be told from its neighbours.
 */
#include "support/metrics/text_format.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace support::metrics {
namespace {

// Rows sit on both sides of each switch of form: 999999 has exponent 5 and stays plain, 1e6 has 6.
// The largest 64-bit unsigned integer has no exact double and rounds to 2^64, hence the digits
// ending in 552. Comparing text also lets NaN be checked, which as a number is unequal to itself.
TEST(FormatValue, ShortestTextInGoForm) {
  struct Case {
    double Value;
    const char* Text;
  };
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {-3, "-3"},
      {12, "12"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},  // exponent form from 10^6 on
      {21254144, "2.1254144e+07"},
      {1.7e9, "1.7e+09"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},  // and below 10^-4
      {1.5e-300, "1.5e-300"},
      {123.456, "123.456"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatValue(c.Value), c.Text) << c.Value;
}

TEST(Escape, HelpAndLabelValues) {
  struct Case {
    const char* In;
    const char* Help;
    const char* Label;
  };
  // Only the row with quotes has different help and label texts; the last row shows multi-byte
  // characters passing through unchanged.
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"a\\b", "a\\\\b", "a\\\\b"},
      {"line\nnext", "line\\nnext", "line\\nnext"},
      {"say \"hi\"", "say \"hi\"", "say \\\"hi\\\""},
      {"Количество", "Количество", "Количество"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeHelp(c.In), c.Help) << c.In;
    EXPECT_EQ(EscapeLabelValue(c.In), c.Label) << c.In;
  }
}

TEST(TextFormat, HelpTypeAndSampleLines) {
  std::vector<MetricFamily> families = {
      {"a_total", "Counted \\ things.\nTwo lines.", MetricType::kCounter, {{{}, 3}}},
      {"b",
       "With labels.",
       MetricType::kGauge,
       {{{{"k", "v\"1"}, {"z", "x"}}, 0.5}, {{{"k", "2"}}, std::nan("")}}},
      {"c", "", MetricType::kUntyped, {{{}, -std::numeric_limits<double>::infinity()}}},
  };
  // The empty help of c still leaves the space after its name.
  EXPECT_EQ(TextFormat(families),
            "# HELP a_total Counted \\\\ things.\\nTwo lines.\n"
            "# TYPE a_total counter\n"
            "a_total 3\n"
            "# HELP b With labels.\n"
            "# TYPE b gauge\n"
            "b{k=\"v\\\"1\",z=\"x\"} 0.5\n"
            "b{k=\"2\"} NaN\n"
            "# HELP c \n"
            "# TYPE c untyped\n"
            "c -Inf\n");
}

}  // namespace
}  // namespace support::metrics
