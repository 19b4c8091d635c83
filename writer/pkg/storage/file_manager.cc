#include "writer/pkg/storage/file_manager.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "camcore/proto/common/timestamp.h"
#include "support/files.h"

namespace writer::storage {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// For a path that exists: 0 when it is a directory, ENOTDIR otherwise.
std::optional<int> statDirectory(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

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

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

support::Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return support::Fail(support::SysError("open", path, errno));
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return support::Fail(support::SysError("readdir", path, errno));
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {  // some file systems leave the type to lstat
      struct stat st {};
      is_dir = ::lstat((path + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::move(name), is_dir});
  }
  std::ranges::sort(entries, {}, &DirEntry::Name);
  return entries;
}

support::Status MkdirAll(const std::string& path) {
  if (auto err = statDirectory(path)) {
    if (*err == 0) return {};
    return support::Fail(support::SysError("mkdir", path, *err));
  }
  // Make the parents first, then this one; a component made meanwhile by another task is fine.
  if (auto slash = path.find_last_not_of('/'); slash != std::string::npos) {
    auto parent_end = path.find_last_of('/', slash);
    if (parent_end != std::string::npos && parent_end > 0) {
      ORV_RETURN_IF_ERROR(MkdirAll(path.substr(0, parent_end)));
    }
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int err = errno;
    if (err == EEXIST && isDirectory(path)) return {};
    return support::Fail(support::SysError("mkdir", path, err));
  }
  return {};
}

support::Status MakeResolutionDir(const std::string& path) {
  const support::PathParts res = support::SplitPath(path);
  const support::PathParts camera = support::SplitPath(res.Dir);
  auto dir = support::OpenDirBeneath(camera.Dir, camera.Name + "/" + res.Name, true);
  if (!dir) return support::Fail(dir.error());
  return {};
}

int64_t HighestFileNumber(const std::string& dir) {
  int64_t highest = -1;
  auto entries = ReadDir(dir);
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
