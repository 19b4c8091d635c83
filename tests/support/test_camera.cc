/*
 * Runs the camera script as a child process and makes throwaway certificates for it with openssl.
 * Start builds the argument list, spawns the script with its standard output on a pipe, and waits
 * for a ready line that carries the URL. The returned object owns the process and the pipe, and
 * its destructor ends both. TestCertificate likewise owns a temporary directory and removes it
 * when destroyed.
 */
#include "tests/support/test_camera.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

extern char** environ;

namespace tests {
namespace {

// Debian's GStreamer bindings live in the system interpreter, which may not be first on PATH.
std::string python() {
  const char* p = std::getenv("ORV_TEST_PYTHON");
  // A variable that is set but empty counts as unset.
  return p != nullptr && *p != '\0' ? p : "/usr/bin/python3";
}

}  // namespace

std::string SourceDir() {
  const char* d = std::getenv("ORV_SOURCE_DIR");
  return d != nullptr ? d : "";
}

support::Result<std::unique_ptr<TestCamera>> TestCamera::Start(const TestCameraOptions& o,
                                                               std::chrono::seconds timeout) {
  std::string root = SourceDir();
  if (root.empty()) return support::Fail("ORV_SOURCE_DIR is not set");
  // Port 0 lets the system pick a free one, so cameras can run side by side. The real port comes
  // back in the ready line.
  std::vector<std::string> args = {python(),      root + "/tools/test_camera.py",
                                   "--host",      o.Host,
                                   "--port",      "0",
                                   "--path",      o.Path,
                                   "--video",     o.Video,
                                   "--audio",     o.Audio,
                                   "--auth",      o.Auth,
                                   "--protocols", o.Protocols,
                                   "--fps",       std::to_string(o.Fps)};
  for (const auto& path : o.AlsoPaths) args.insert(args.end(), {"--also-path", path});
  if (!o.User.empty()) {
    args.insert(args.end(), {"--user", o.User, "--password", o.Password});
  }
  if (!o.TLSCert.empty()) {
    args.insert(args.end(), {"--tls-cert", o.TLSCert, "--tls-key", o.TLSKey});
  }
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child, except for the copy that adddup2 places
  // on its standard output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return support::Fail(support::SysError("pipe", "", errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // The parent's write end is closed next. While it stayed open, the read below would never see
  // end of file if the child died.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return support::Fail(support::SysError("spawn", argv[0], rc));
  }
  // From here each early return destroys cam, which stops the child and closes the pipe.
  std::unique_ptr<TestCamera> cam(new TestCamera());
  cam->pid_ = pid;
  cam->out_ = fds[0];

  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Recomputed on each round, so interrupted polls and partial reads cannot stretch the total
    // wait beyond timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return support::Fail("test camera not ready within " + std::to_string(timeout.count()) + "s");
    pollfd p{cam->out_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[512];
    ssize_t got = ::read(cam->out_, buf, sizeof buf);
    if (got <= 0) return support::Fail("test camera exited before it was ready");
    line.append(buf, static_cast<size_t>(got));
    if (line.size() > 4096) return support::Fail("test camera printed no ready line");
    // The line may arrive in pieces, so it is gathered until a newline shows up. The six
    // characters of "READY " are then cut off and the rest is the URL.
    if (auto nl = line.find('\n'); nl != std::string::npos) {
      std::string first = line.substr(0, nl);
      if (!first.starts_with("READY ")) return support::Fail("test camera said: " + first);
      cam->url_ = first.substr(6);
      return cam;
    }
  }
}

TestCamera::~TestCamera() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Bounded wait for a clean exit, then force.
    for (int i = 0; i < 100; ++i) {
      // Also reaps the child, so no zombie remains. 100 rounds of 50 ms give it about 5 s before
      // SIGKILL.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (out_ >= 0) ::close(out_);
}

support::Result<std::unique_ptr<TestCertificate>> TestCertificate::Make() {
  std::error_code ec;
  std::string tmpl = (std::filesystem::temp_directory_path(ec) / "orv-cert-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real directory name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr)
    return support::Fail(support::SysError("mkdtemp", tmpl, errno));
  // Takes ownership before openssl runs, so a failure below still removes the directory.
  std::unique_ptr<TestCertificate> c(new TestCertificate());
  c->dir_ = tmpl;
  c->cert_ = tmpl + "/cert.pem";
  c->key_ = tmpl + "/key.pem";
  std::vector<std::string> args = {
      "openssl",  "req",           "-x509",   "-newkey",
      "rsa:2048", "-nodes",        "-keyout", c->key_,
      "-out",     c->cert_,        "-days",   "2",
      "-subj",    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return support::Fail(support::SysError("spawn", "openssl", rc));
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return support::Fail("openssl req failed");
  return c;
}

TestCertificate::~TestCertificate() {
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string TestCamera::URLWithCredentials(const std::string& user,
                                           const std::string& password) const {
  auto at = url_.find("://");
  return url_.substr(0, at + 3) + user + ":" + password + "@" + url_.substr(at + 3);
}

}  // namespace tests
