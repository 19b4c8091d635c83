#include "support/http/range.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace support::http {
namespace {

std::optional<uint64_t> number(std::string_view s) {
  uint64_t v = 0;
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return {};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return {};
  return v;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

RangeAnswer ResolveRange(std::optional<std::string_view> header, uint64_t length) {
  if (!header) return {};
  std::string_view h = trimmed(*header);
  size_t eq = h.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view unit = trimmed(h.substr(0, eq));
  if (unit.size() != 5 || !std::equal(unit.begin(), unit.end(), "bytes", [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
      })) {
    return {};
  }
  std::string_view spec = trimmed(h.substr(eq + 1));
  if (spec.find(',') != std::string_view::npos) return {};
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view a = trimmed(spec.substr(0, dash)), b = trimmed(spec.substr(dash + 1));
  RangeAnswer unsatisfiable{RangeAnswer::kUnsatisfiable, {}};
  if (a.empty()) {  // suffix: the last n bytes
    auto n = number(b);
    if (!n) return {};
    if (*n == 0 || length == 0) return unsatisfiable;
    uint64_t take = *n < length ? *n : length;
    return {RangeAnswer::kPart, {length - take, take}};
  }
  auto first = number(a);
  if (!first) return {};
  uint64_t last = length == 0 ? 0 : length - 1;
  if (!b.empty()) {
    auto l = number(b);
    if (!l || *l < *first) return {};
    if (*l < last) last = *l;
  }
  if (*first >= length) return unsatisfiable;
  return {RangeAnswer::kPart, {*first, last - *first + 1}};
}

}  // namespace support::http
