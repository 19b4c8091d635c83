// Starts tools/test_camera.py (GStreamer's RTSP server) on a free loopback port for one test
// and stops it, by its process id, when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/error.h"

namespace tests {

struct TestCameraOptions {
  std::string Host = "127.0.0.1";  // or ::1
  std::string Path = "/test";
  std::vector<std::string> AlsoPaths;  // more paths serving the same stream
  std::string Video = "h264";  // h264, h265, h265b (B-frames), h265+h264, vp8, vp9, mjpeg or none
  std::string Audio = "none";  // pcmu, pcma, l16, aac, opus or none
  std::string User;            // credentials required when set
  std::string Password;
  std::string Auth = "digest";    // or basic
  std::string Protocols = "all";  // all, tcp or udp
  std::string TLSCert;            // PEM files: serve rtsps
  std::string TLSKey;
  int Fps = 15;
};

class TestCamera {
 public:
  // Waits for the camera's ready line at most timeout.
  [[nodiscard]] static support::Result<std::unique_ptr<TestCamera>> Start(
      const TestCameraOptions& options, std::chrono::seconds timeout = std::chrono::seconds(30));
  ~TestCamera();
  TestCamera(const TestCamera&) = delete;
  TestCamera& operator=(const TestCamera&) = delete;

  // rtsp://127.0.0.1:<port><path>
  const std::string& URL() const { return url_; }
  // The same address with user:password@ in it.
  std::string URLWithCredentials(const std::string& user, const std::string& password) const;
  pid_t PID() const { return pid_; }

 private:
  TestCamera() = default;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string url_;
};

// The repository root, from ORV_SOURCE_DIR (set by ctest), or empty.
std::string SourceDir();

// A self-signed certificate for 127.0.0.1 and its key, made with the openssl tool in a fresh
// directory under the system's temporary directory, removed with the object.
class TestCertificate {
 public:
  [[nodiscard]] static support::Result<std::unique_ptr<TestCertificate>> Make();
  ~TestCertificate();
  const std::string& CertFile() const { return cert_; }
  const std::string& KeyFile() const { return key_; }

 private:
  TestCertificate() = default;
  std::string dir_;
  std::string cert_;
  std::string key_;
};

}  // namespace tests
