// The plain-text exposition format, version 0.0.4, as Prometheus scrapers read it:
// "# HELP", "# TYPE", then one line per sample.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/metrics/registry.h"

namespace support::metrics {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Shortest text that reads back as the same double, in the form Go's strconv 'g' gives
// ("1e+06", "0.25", "12"), and "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);

// Help text: backslash and line feed escaped.
std::string EscapeHelp(std::string_view help);
// Label value: backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);

std::string TextFormat(const std::vector<MetricFamily>& families);

}  // namespace support::metrics
