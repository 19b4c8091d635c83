/*
 * Builds the naming state of a recording session, makes the directory its files go into and finds
 * the highest number already used there. The three steps share no state: they meet only in the
 * path and the number that a caller passes from one to the next.
 */
#include "writer/pkg/storage/file_manager.h"

#include <algorithm>
#include <cerrno>

#include "camcore/proto/common/timestamp.h"
#include "support/files.h"

namespace writer::storage {

support::Result<camcore::common::FileName> CreateFileName(
    std::string_view dirData, const std::vector<std::string>& resolutions, std::string_view cutURI,
    int64_t period, int64_t number, const support::Clock& clock) {
  if (resolutions.empty()) return support::Fail("no resolution label for the file names");
  camcore::common::FileName name;
  name.Path.append(dirData).append("/").append(cutURI).append("/").append(resolutions.front());
  name.TimeNow = camcore::common::TimestampText(clock.Now());
  name.Name = camcore::common::kFragmentName;
  name.Number = number;
  name.Duration = static_cast<double>(period);
  return name;
}

support::Status MakeResolutionDir(const std::string& path) {
  // Three names are taken off the end so that data, camera and resolution are all opened beneath
  // the storage root: root/data/cam1/640-480 gives root and data/cam1/640-480.
  const support::PathParts res = support::SplitPath(path);
  const support::PathParts camera = support::SplitPath(res.Dir);
  const support::PathParts data = support::SplitPath(camera.Dir);
  auto dir =
      support::OpenDirBeneath(data.Dir, data.Name + "/" + camera.Name + "/" + res.Name, true);
  if (!dir) return support::Fail(dir.error());
  return {};
}

int64_t HighestFileNumber(const std::string& dir) {
  int64_t highest = -1;
  auto entries = ReadDir(dir);
  // A directory that cannot be read gives -1, the same answer as an empty one.
  if (!entries) return highest;
  for (const auto& e : *entries) {
    std::string_view name = e.Name;
    if (e.IsDir || !(name.ends_with(".tavex") || name.ends_with(".ts"))) continue;
    if (auto parsed = camcore::common::ParseFileName(name);
        parsed && parsed->Number <= kMaxFileNumber) {
      highest = std::max(highest, parsed->Number);
    }
  }
  return highest;
}

}  // namespace writer::storage
