/*
 * Turns the YAML text that lists the cameras into a CameraMap, or into one error that says what is
 * wrong. A path goes through ReadWhole, which bounds the size, and the text then goes to
 * ParseCamerasYAMLText, which walks the root mapping and hands entries in mapping form to
 * ParseEntry. The first mistake ends the parse, so a caller gets the whole map or none of it.
 * NotAnAddress judges the address of both forms of an entry, so they refuse the same values.
 */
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

std::string Where(const YAML::Node& node) { return fmt::format("line {}", node.Mark().line + 1); }

support::Result<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return support::Fail(support::SysError("open", path, errno));
  // Zeroed so that after a failed fstat the S_ISDIR tests read false and errno is reported, not
  // EISDIR.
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
    // A signal can interrupt read before a byte arrives; that is no failure of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may set errno itself.
      int err = errno;
      ::close(fd);
      return support::Fail(support::SysError("read", path, err));
    }
    if (n == 0) break;
    // Counts the bytes read, not st_size, so a file that grows meanwhile is bounded too. Exactly
    // 16777216 bytes pass; one more is refused before it is appended.
    if (static_cast<int64_t>(text.size()) + n > kMaxCamerasFileBytes) {
      ::close(fd);
      return support::Fail(
          fmt::format("read {}: file larger than {} bytes", path, kMaxCamerasFileBytes));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Keys are echoed only when they look like keys: a misplaced address must not reach a log.
std::string Quoted(const std::string& key) {
  // "host" comes back in quotes, while an address fails on its ':' or '/' and gives "of another
  // form", as does an empty key.
  bool plain = !key.empty() && key.size() <= 32;
  for (char c : key) {
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-');
  }
  return plain ? "\"" + key + "\"" : "of another form";
}

// Changes ASCII letters only and ignores the locale: "UDP" gives "udp", and other bytes stay as
// they are.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Why a value cannot be a camera's address, or "" when it can be one: an empty value, a null or
// a number or truth value that YAML reads as such is a mistake in the file, not a camera that
// may answer one day. Other addresses are left to the session, which says what is wrong.
std::string NotAnAddress(const YAML::Node& value) {
  if (value.IsNull()) return "the address is missing";
  // Both callers deal with sequences and mappings before they ask.
  if (!value.IsScalar()) return "";
  if (value.Scalar().empty()) return "the address is empty";
  double d;
  bool b;
  // yaml-cpp tags a plain scalar "?" and a quoted one "!", so 554 is refused here while '554'
  // passes as text.
  if (value.Tag() == "?" &&
      (YAML::convert<double>::decode(value, d) || YAML::convert<bool>::decode(value, b))) {
    return "the address must be text";
  }
  return "";
}

// The mapping form of an entry. Values are never echoed: they may hold credentials.
support::Result<CameraConfig> ParseEntry(const std::string& label, const YAML::Node& entry) {
  auto refuse = [&](const YAML::Node& at, std::string_view what) {
    return support::Fail(fmt::format("yaml: {}: camera \"{}\": {}", Where(at), label, what));
  };
  CameraConfig cfg;
  bool haveURL = false, haveTransport = false, haveAudio = false;
  for (const auto& kv : entry) {
    const YAML::Node& key = kv.first;
    const YAML::Node& value = kv.second;
    if (!key.IsScalar()) return refuse(key, "a key must be text");
    const std::string& name = key.Scalar();
    // One flag per known key serves two checks: no flag means an unknown key, and a flag already
    // set means a repeated one, which yaml-cpp still hands out as a second pair.
    bool* seen = name == "url"         ? &haveURL
                 : name == "transport" ? &haveTransport
                 : name == "audio"     ? &haveAudio
                                       : nullptr;
    if (seen == nullptr) {
      return refuse(
          key, fmt::format("unknown key {} (url, transport and audio are known)", Quoted(name)));
    }
    if (*seen) return refuse(key, fmt::format("key \"{}\" is given twice", name));
    *seen = true;
    // Null is not a scalar either, so "url:" with nothing after it ends here and not in
    // NotAnAddress.
    if (!value.IsScalar()) return refuse(value, fmt::format("the {} must be text", name));
    std::string v = value.Scalar();
    if (name == "url") {
      if (auto why = NotAnAddress(value); !why.empty()) return refuse(value, why);
      cfg.URL = v;
    } else if (name == "transport") {
      std::string t = Lower(v);
      if (t == "udp") {
        cfg.Transport = CameraTransport::kUDP;
      } else if (t == "tcp") {
        cfg.Transport = CameraTransport::kTCP;
      } else if (t == "auto") {
        cfg.Transport = CameraTransport::kAuto;
      } else {
        return refuse(value, "the transport must be udp, tcp or auto");
      }
    } else {
      std::string b = Lower(v);
      if (b != "true" && b != "false") return refuse(value, "audio must be true or false");
      cfg.Audio = b == "true";
    }
  }
  // Only url is required; the other two keep the defaults of CameraConfig.
  if (!haveURL) return refuse(entry, "no url");
  return cfg;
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
  // Empty text and text of comments alone both load as a null node.
  if (root.IsNull()) return support::Fail("yaml: the cameras file lists no cameras");
  if (!root.IsMap()) {
    return support::Fail(
        fmt::format("yaml: {}: the cameras file must be a mapping of camera labels "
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
    CameraConfig camera;
    // A null value takes none of these branches: it goes on with an empty URL and is refused below
    // as a missing address.
    if (value.IsScalar()) {
      camera.URL = value.Scalar();
    } else if (value.IsMap()) {
      auto parsed = ParseEntry(label, value);
      if (!parsed) return support::Fail(parsed.error());
      camera = std::move(*parsed);
    } else if (!value.IsNull()) {
      return support::Fail(
          fmt::format("yaml: {}: camera \"{}\" must be an address or a mapping with a url",
                      Where(value), label));
    }
    if (label.empty()) {
      return support::Fail(fmt::format("yaml: {}: a camera label must not be empty", Where(key)));
    }
    // The url of a mapping has already been through NotAnAddress in ParseEntry. For a null value
    // the key gives the line, since the value may have no text of its own.
    if (auto why = value.IsMap() ? "" : NotAnAddress(value); !why.empty()) {
      return support::Fail(fmt::format("yaml: {}: camera \"{}\": {}",
                                       Where(value.IsNull() ? key : value), label, why));
    }
    // emplace keeps the first entry and reports the clash, so the line named is that of the later
    // key.
    if (!cameras.emplace(label, std::move(camera)).second) {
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

// Cameras is read at each call, so a path from the command line must be set before it.
support::Result<CameraMap> ParseCamerasYAML() { return ParseCamerasYAMLFile(Cameras); }

}  // namespace writer::config
