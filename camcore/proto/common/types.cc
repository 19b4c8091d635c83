/*
 * Makes the names of recorded files and reads them back. Naming advances the session's own state,
 * while parsing keeps none and returns views into the caller's text, which must outlive the
 * result. Both depend on the same four parts joined by underscores.
 */
#include "camcore/proto/common/types.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "camcore/proto/common/timestamp.h"

namespace camcore::common {

std::string FileName::SetNumNTime(std::string_view format, const support::Clock& clock) {
  // Counting comes first, so a session whose first file is to be number 0 starts at -1.
  ++Number;
  TimeNow = TimestampText(clock.Now());
  std::string path;
  path.append(Path).append("/").append(TimeNow).append("_").append(Name).append("_");
  path.append(std::to_string(Number)).append(".").append(format);
  return path;
}

support::Result<ParsedFileName> ParseFileName(std::string_view name) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t end = name.find('_', start);
    parts.push_back(name.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (parts.size() != 4) {
    return support::Fail(fmt::format("file name {:?} does not have four parts", name));
  }
  // Without a full stop find gives npos and the whole part is kept, so a bare "12" is accepted.
  std::string_view digits = parts[3].substr(0, parts[3].find('.'));
  ParsedFileName out{.Time = parts[0], .Date = parts[1]};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out.Number);
  // from_chars accepts a minus sign and stops quietly at the first non-digit, so "-1" and "7x"
  // need their own checks.
  if (digits.empty() || digits.front() == '-' || ec != std::errc() ||
      end != digits.data() + digits.size()) {
    return support::Fail(fmt::format(
        "file name {:?}: parsing {:?}: {}", name, digits,
        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
  }
  return out;
}

}  // namespace camcore::common
