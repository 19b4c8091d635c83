// Compiled-in settings of writer and the cameras file reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "support/error.h"

namespace writer::config {

// Path of the cameras file: the one compiled into the executable (cameras_path.cc) unless the
// command line names another. Set before StartWriter; read-only afterwards.
extern std::string Cameras;
// Storage root directory under the home directory.
inline const std::string Local = "storage";
// Path of the logs directory, filled once it exists.
extern std::string LogsDirectory;

inline constexpr std::string_view kProgram = "writer";
inline constexpr int kPeriodSeconds = 60;
inline constexpr int64_t kStartNumber = -1;
// Default TCP port of /metrics; the command line may choose another.
inline constexpr int kMetricsPort = 9110;
// Where the live view listens: loopback, for the page's proxy in front of it.
inline constexpr const char* kHttpListen = "127.0.0.1:9120";
// A cameras file larger than this is refused rather than read into memory.
inline constexpr int64_t kMaxCamerasFileBytes = 16 * 1024 * 1024;

// How a camera's media travel: UDP, TCP interleaved in the RTSP connection, or UDP that moves
// to TCP for good when it loses too much.
enum class CameraTransport { kAuto, kUDP, kTCP };

// One entry of the cameras file: an address alone, or a mapping
// {url: <address>, transport: udp | tcp | auto, audio: true | false}.
struct CameraConfig {
  CameraConfig() = default;
  // The flat form: an address alone.
  CameraConfig(std::string url) : URL(std::move(url)) {}
  CameraConfig(const char* url) : URL(url) {}
  std::string URL;
  CameraTransport Transport = CameraTransport::kAuto;
  bool Audio = false;  // store the camera's audio too; off unless asked for

  bool operator==(const CameraConfig&) const = default;
};

// Camera label -> its entry.
using CameraMap = std::map<std::string, CameraConfig>;

// A camera of the cameras file as the rest of writer sees it, made once from its entry: the
// session carries it from the first attempt to every restart.
struct Camera {
  std::string Label;
  std::string Address;
  // Tried after the camera answered DESCRIBE at Address with an error (and back again).
  std::string Alternative;
  // The directory names at Address and at Alternative, distinct over the whole file.
  std::string Name;
  std::string AlternativeName;
  CameraTransport Transport = CameraTransport::kAuto;
  bool Audio = false;  // store the camera's audio too

  // The directory name at link, one of the two addresses.
  const std::string& NameAt(std::string_view link) const {
    return link == Address ? Name : AlternativeName;
  }
};

// Reads and parses the file named by Cameras.
support::Result<CameraMap> ParseCamerasYAML();
// The same for any path; the document must be empty or a mapping of distinct labels to entries.
support::Result<CameraMap> ParseCamerasYAMLFile(const std::string& path);
support::Result<CameraMap> ParseCamerasYAMLText(const std::string& text);

}  // namespace writer::config
