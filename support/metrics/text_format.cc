/*
 * Renders metric families as exposition text by appending to one string: two header lines per
 * family, then its samples. Help and label values share one escaping helper, and finite nonzero
 * numbers are laid out anew from their shortest scientific digits. Metric names and label keys are
 * written as they come, so they must already be valid.
 */
#include "support/metrics/text_format.h"

#include <charconv>
#include <cmath>
#include <string>

namespace support::metrics {
namespace {

std::string_view typeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kUntyped:
      return "untyped";
  }
  return "untyped";
}

// Works in one pass over the input, so a backslash added for a line feed is not itself escaped
// again.
std::string escape(std::string_view s, bool quote) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // -0.0 compares equal to 0, so only the sign bit tells them apart.
  if (v == 0) return std::signbit(v) ? "-0" : "0";

  // Shortest round-trip digits, laid out as Go's 'g' with precision -1 does, which scrapers and
  // people are used to: exponent form when the decimal exponent is below -4 or 6 and above.
  char buf[64];
  // Gives 1.23456e+02 for 123.456; the code below splits that into sign, digits 123456 and
  // exponent 2.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars accepts a minus but no plus sign, so a plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);

  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out += exp < 0 ? "e-" : "e+";
    int a = std::abs(exp);
    // The exponent has at least two digits: 6 gives e+06, while 300 gives e+300.
    if (a < 10) out += '0';
    out += std::to_string(a);
  } else if (exp < 0) {
    // For 0.00025 the digits are 25 and exp is -4, so three zeros follow the point.
    out.append("0.").append(static_cast<size_t>(-exp - 1), '0').append(digits);
  } else {
    // Digits before the decimal point: 123456 with exp 2 splits into 123.456, while 1 with exp 2
    // is padded to 100.
    size_t point = static_cast<size_t>(exp) + 1;
    if (digits.size() <= point) {
      out.append(digits).append(point - digits.size(), '0');
    } else {
      out.append(digits, 0, point).append(".").append(digits, point);
    }
  }
  return out;
}

std::string EscapeHelp(std::string_view help) { return escape(help, false); }
std::string EscapeLabelValue(std::string_view value) { return escape(value, true); }

std::string TextFormat(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const MetricFamily& f : families) {
    out.append("# HELP ").append(f.Name).append(" ").append(EscapeHelp(f.Help)).append("\n");
    out.append("# TYPE ").append(f.Name).append(" ").append(typeName(f.Type)).append("\n");
    for (const Sample& s : f.Samples) {
      out += f.Name;
      if (!s.Labels.empty()) {
        out += '{';
        for (size_t i = 0; i < s.Labels.size(); ++i) {
          if (i > 0) out += ',';
          out.append(s.Labels[i].first).append("=\"");
          out.append(EscapeLabelValue(s.Labels[i].second)).append("\"");
        }
        out += '}';
      }
      out.append(" ").append(FormatValue(s.Value)).append("\n");
    }
  }
  return out;
}

}  // namespace support::metrics
