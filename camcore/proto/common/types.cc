#include "camcore/proto/common/types.h"

#include "camcore/proto/common/timestamp.h"

namespace common {

std::string FileName::SetNumNTime(std::string_view format, const support::Clock& clock) {
  ++Number;
  TimeNow = TimestampText(clock.Now());
  std::string path;
  path.append(Path).append("/").append(TimeNow).append("_").append(Name).append("_");
  path.append(std::to_string(Number)).append(".").append(format);
  return path;
}

}  // namespace common
