/*
 * Turns a Range header and a body length into the whole body, one part or unsatisfiable. A header
 * that ResolveRange cannot read as one byte range yields the default answer, the whole body. A
 * well-formed range is measured against the length and cut to it.
 */
#include "support/http/range.h"

#include "support/io.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace support::http {
namespace {

std::optional<uint64_t> number(std::string_view s) {
  uint64_t v = 0;
  // Digits only, so a sign is refused. A number over 64 bits fails in from_chars below, and the
  // header is then ignored.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return {};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return {};
  return v;
}

}  // namespace

RangeAnswer ResolveRange(std::optional<std::string_view> header, uint64_t length) {
  if (!header) return {};
  std::string_view h = support::TrimBlanks(*header);
  size_t eq = h.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view unit = support::TrimBlanks(h.substr(0, eq));
  // The size is compared first because std::equal reads as many characters of "bytes" as unit has.
  if (unit.size() != 5 || !std::equal(unit.begin(), unit.end(), "bytes", [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
      })) {
    return {};
  }
  std::string_view byteRange = support::TrimBlanks(h.substr(eq + 1));
  if (byteRange.find(',') != std::string_view::npos) return {};
  size_t dash = byteRange.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view a = support::TrimBlanks(byteRange.substr(0, dash)),
                   b = support::TrimBlanks(byteRange.substr(dash + 1));
  RangeAnswer unsatisfiable{RangeAnswer::kUnsatisfiable, {}};
  if (a.empty()) {  // suffix: the last n bytes
    auto n = number(b);
    if (!n) return {};
    if (*n == 0 || length == 0) return unsatisfiable;
    // With length 100, "-5" gives first 95 and length 5, and "-500" is cut to the whole 100 bytes.
    uint64_t take = *n < length ? *n : length;
    return {RangeAnswer::kPart, {length - take, take}};
  }
  auto first = number(a);
  if (!first) return {};
  // The zero case keeps length - 1 from wrapping around; an empty body is then unsatisfiable
  // below.
  uint64_t last = length == 0 ? 0 : length - 1;
  if (!b.empty()) {
    auto l = number(b);
    // Checked before the length, so "200-150" on 100 bytes is ignored rather than unsatisfiable.
    if (!l || *l < *first) return {};
    if (*l < last) last = *l;
  }
  if (*first >= length) return unsatisfiable;
  // Both ends are inclusive: "90-500" of 100 bytes has last 99 and so length 10.
  return {RangeAnswer::kPart, {*first, last - *first + 1}};
}

}  // namespace support::http
