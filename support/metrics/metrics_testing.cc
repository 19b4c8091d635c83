/*
 * Gives tests a blunt HTTP client, a run of promtool and a capture of standard error, all built on
 * plain system calls. Temporary files carry text to and from the child process and hold the
 * captured output; they are read back whole and then removed. ServeOnTakenPort combines the
 * pieces: it occupies a port with an endpoint of its own, then runs the caller's code under the
 * capture, and IsTakenPortLine judges the text that comes out.
 */
#include "support/metrics/metrics_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "support/metrics/endpoint.h"

namespace support::metrics::test {
namespace {

// mkstemp creates the file and writes its unique name over the X's in path, so the name is already
// reserved when the descriptor is closed.
std::string tempFile() {
  std::string path = (std::filesystem::temp_directory_path() / "metrics-XXXXXX").string();
  int fd = ::mkstemp(path.data());
  if (fd >= 0) ::close(fd);
  return path;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

HttpAnswer httpExchange(int port, const std::string& request) {
  HttpAnswer a;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect to port " << port << " failed";
    ::close(fd);
    return a;
  }
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string raw;
  char buf[4096];
  // The server closing the connection marks the end of the answer. A receive that times out ends
  // the loop as well, and whatever has arrived by then goes to the parser below.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    raw.append(buf, static_cast<size_t>(n));
  ::close(fd);

  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) {
    ADD_FAILURE() << "no complete answer: " << raw;
    return a;
  }
  a.Body = raw.substr(end + 4);
  std::string head = raw.substr(0, end);
  // In "HTTP/1.1 200 OK" the first blank is at 8, so the three characters from 9 give 200.
  a.Status = std::stoi(head.substr(head.find(' ') + 1, 3));
  for (size_t pos = head.find("\r\n"); pos != std::string::npos;) {
    size_t next = head.find("\r\n", pos + 2);
    // pos stands on the line break before a header. For "HTTP/1.1 200 OK\r\nA: b" it is 15, next
    // is npos, and the line runs to the end of head as "A: b".
    std::string line = head.substr(pos + 2, next == std::string::npos ? next : next - pos - 2);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A header that occurs twice keeps its last value.
    a.Headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    pos = next;
  }
  return a;
}

}  // namespace

HttpAnswer HttpRequest(int port, const std::string& method, const std::string& path,
                       const std::string& extra_headers) {
  // extra_headers is pasted in as it is, so each header in it must end with its own "\r\n" or it
  // would run into the Connection line.
  return httpExchange(port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                extra_headers + "Connection: close\r\n\r\n");
}

PromtoolResult CheckWithPromtool(std::string_view text) {
  PromtoolResult r;
  const std::string in = tempFile(), out = tempFile();
  std::ofstream(in, std::ios::binary) << text;
  std::string cmd = "timeout 60 promtool check metrics < '" + in + "' > '" + out + "' 2>&1";
  int rc = std::system(cmd.c_str());
  // Status keeps its -1 when the shell could not be started or did not exit normally.
  if (rc != -1 && WIFEXITED(rc)) r.Status = WEXITSTATUS(rc);
  r.Output = readAll(out);
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  return r;
}

std::string CaptureStderr(const std::function<void()>& fn) {
  const std::string path = tempFile();
  // Text still buffered from before must go to the old target, or it would turn up in the capture.
  std::fflush(stderr);
  int saved = ::dup(STDERR_FILENO);
  std::FILE* f = std::fopen(path.c_str(), "w");
  ::dup2(::fileno(f), STDERR_FILENO);
  fn();
  // This flush has to come before the descriptor is put back, or buffered output of fn would miss
  // the file.
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::fclose(f);
  std::string text = readAll(path);
  std::filesystem::remove(path);
  return text;
}

TakenPortRun ServeOnTakenPort(const std::function<void(int)>& serve) {
  TakenPortRun run;
  Registry other;
  // Port 0 lets the system pick a free port. holder stays alive until the return, so the port is
  // still taken while serve runs.
  auto holder = Endpoint::Listen(other, 0);
  EXPECT_TRUE(holder) << holder.error().Text();
  if (!holder) return run;
  run.Port = (*holder)->Port();
  run.Err = CaptureStderr([&] { serve(run.Port); });
  return run;
}

bool IsTakenPortLine(const std::string& text, int port) {
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} listen tcp :)" + std::to_string(port) +
                  R"(: bind: address already in use\n)");
  // regex_match needs the whole text to fit, so a second line or a missing line feed gives false.
  return std::regex_match(text, line);
}

}  // namespace support::metrics::test
