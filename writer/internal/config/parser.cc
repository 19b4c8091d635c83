#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "writer/internal/config/config.h"

namespace writer::config {

std::string LogsDirectory;

namespace {

std::string Where(const YAML::Node& node) {
  return fmt::format("line {}", node.Mark().line + 1);
}

support::Result<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return support::Fail(support::SysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return support::Fail(support::SysError("read", path, err));
  }
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return support::Fail(support::SysError("read", path, err));
    }
    if (n == 0) break;
    if (static_cast<int64_t>(text.size()) + n > kMaxCamerasFileBytes) {
      ::close(fd);
      return support::Fail(fmt::format("read {}: file larger than {} bytes", path,
                                       kMaxCamerasFileBytes));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

support::Result<CameraMap> ParseCamerasYAMLText(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return support::Fail(fmt::format("yaml: {}", e.what()));
  }
  CameraMap cameras;
  if (root.IsNull()) return cameras;  // an empty document lists no cameras
  if (!root.IsMap()) {
    return support::Fail(fmt::format("yaml: {}: the cameras file must be a mapping of camera labels "
                                     "to addresses",
                                     Where(root)));
  }
  for (const auto& entry : root) {
    const YAML::Node& key = entry.first;
    const YAML::Node& value = entry.second;
    if (!key.IsScalar()) {
      return support::Fail(fmt::format("yaml: {}: a camera label must be text", Where(key)));
    }
    std::string label = key.Scalar();
    std::string address;
    if (value.IsScalar()) {
      address = value.Scalar();
    } else if (!value.IsNull()) {
      return support::Fail(fmt::format("yaml: {}: the address of camera \"{}\" must be text",
                                       Where(value), label));
    }
    if (!cameras.emplace(label, address).second) {
      return support::Fail(
          fmt::format("yaml: {}: camera label \"{}\" is defined twice", Where(key), label));
    }
  }
  return cameras;
}

support::Result<CameraMap> ParseCamerasYAMLFile(const std::string& path) {
  auto text = ReadWhole(path);
  if (!text) return support::Fail(text.error());
  return ParseCamerasYAMLText(*text);
}

support::Result<CameraMap> ParseCamerasYAML() { return ParseCamerasYAMLFile(Cameras); }

}  // namespace writer::config
