// The writer's live view under load, in one process against viewers in another: a 1080p H.264
// stream (about 8 Mbit/s, 25 pictures a second, a key frame a second) goes into a live hub in
// real time while viewers read it over loopback HTTP.
//
// Side by side in one run, each phase SECONDS long:
//   record   the same units written as segment records (storage::WriteAccessUnit into a file),
//            the disk side of recording the camera, with no viewer;
//   0        the hub with no viewer (what the recorder's call costs);
//   N        the hub with N viewers reading (default 50), and one more that stops reading.
// Per phase: CPU of this process per second of stream, and for N the extra CPU per viewer over
// phase 0 beside the record phase's; every fragment's arrival at a viewer minus the wall clock
// its prft carries (p50, p95, max over all viewers), and the first fragment's arrival after the
// request; the stalled viewer's fate.
//
//   build/bench/live/bench_live [viewers=50] [seconds=10]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "media/h264/annexb.h"
#include "writer/internal/live/directory.h"
#include "writer/pkg/storage/file.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double wallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

uint64_t be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// One viewer in the child: HTTP/1.0, so the body is the stream itself. Appends each fragment's
// arrival minus its prft time, in ms, to lags; first is the first fragment's arrival after the
// request.
void watch(int port, const std::string& path, double seconds, std::vector<double>* lags,
           double* first, bool stall) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (stall) {
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  const double asked = wallNow();
  std::string req = "GET " + path + " HTTP/1.0\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::vector<uint8_t> in;
  size_t pos = 0;
  bool head = false;
  double prft = 0;
  auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    if (stall) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    uint8_t buf[1 << 16];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.insert(in.end(), buf, buf + n);
    if (!head) {
      auto end = std::search(in.begin(), in.end(), "\r\n\r\n", "\r\n\r\n" + 4);
      if (end == in.end()) continue;
      pos = static_cast<size_t>(end - in.begin()) + 4;
      head = true;
    }
    for (;;) {
      if (in.size() - pos < 8) break;
      uint64_t size = be(&in[pos], 4);
      if (in.size() - pos < size) break;
      std::string type(reinterpret_cast<const char*>(&in[pos + 4]), 4);
      if (type == "prft") {
        uint64_t ntp = be(&in[pos + 16], 8);
        prft = static_cast<double>(ntp >> 32) - 2208988800.0 +
               static_cast<double>(ntp & 0xFFFFFFFF) / 4294967296.0;
      } else if (type == "mdat" && prft > 0) {
        double now = wallNow();
        lags->push_back((now - prft) * 1000);
        if (*first < 0) *first = (now - asked) * 1000;
      }
      pos += size;
    }
    if (pos > (1 << 20)) {
      in.erase(in.begin(), in.begin() + static_cast<long>(pos));
      pos = 0;
    }
  }
  ::close(fd);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Feed {
  std::vector<rtp::Unit> Clip;
  // Feeds the clip in real time for seconds, to the hub or (hub null) to a segment file.
  void Run(writer::live::Hub* hub, double seconds, const std::string& file, int64_t* pts) {
    auto out = writer::storage::File::Create(file);
    auto start = Clock::now();
    for (size_t i = 0;; ++i) {
      auto due = start + std::chrono::milliseconds(40 * i);
      if (due - start > std::chrono::duration<double>(seconds)) break;
      std::this_thread::sleep_until(due);
      auto unit = std::make_shared<const rtp::Unit>(Clip[i % Clip.size()]);
      if (hub) {
        hub->Video({unit, *pts, std::chrono::system_clock::now()});
      } else if (out) {
        (void)writer::storage::WriteAccessUnit(*out, writer::storage::kH264AccessUnit, *pts, *unit);
      }
      *pts += 3600;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int viewers = argc > 1 ? std::atoi(argv[1]) : 50;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10;
  const std::string dir = std::filesystem::temp_directory_path() / "bench_live";
  std::filesystem::create_directories(dir);
  std::string cmd =
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 "
      "-frames:v 250 -pix_fmt yuv420p -c:v libx264 -preset ultrafast -b:v 8M "
      "-maxrate 8M -bufsize 8M -g 25 -bf 0 -x264-params aud=1 -f h264 " +
      dir + "/clip.h264";
  if (std::system(cmd.c_str()) != 0) return 1;
  std::ifstream f(dir + "/clip.h264", std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(f)), {});
  Feed feed{
      h264::CopyAccessUnits(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()))};
  std::printf("clip: %zu access units, %.1f Mbit/s\n", feed.Clip.size(),
              static_cast<double>(data.size()) * 8 / 10 / 1e6);

  writer::live::Directory directory;
  auto server = writer::live::Listen(directory, "127.0.0.1:0");
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Text().c_str());
    return 1;
  }
  const int port = (*server)->Port(0);
  auto stats = std::make_shared<writer::metrics::CameraStats>(
      std::make_shared<support::metrics::LabelledTable::Row>(writer::metrics::kCameraColumns));
  auto hub = directory.Open({"cam", "1920-1080", {}, {}, stats});
  int64_t pts = 0;

  double c0 = cpuSeconds();
  feed.Run(nullptr, seconds, dir + "/segment.tavex", &pts);
  const double record = (cpuSeconds() - c0) / seconds;
  c0 = cpuSeconds();
  feed.Run(hub.get(), seconds, "/dev/null", &pts);
  const double idle = (cpuSeconds() - c0) / seconds;

  // The viewers read in a child process, so their CPU is not counted here.
  int pipefd[2];
  if (::pipe(pipefd) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipefd[0]);
    std::vector<std::vector<double>> lags(static_cast<size_t>(viewers) + 1);
    std::vector<double> firsts(static_cast<size_t>(viewers) + 1, -1);
    std::vector<std::thread> ts;
    for (int i = 0; i <= viewers; ++i) {
      ts.emplace_back(watch, port, "/live/cam/1920-1080.mp4", seconds, &lags[i], &firsts[i],
                      i == viewers);
    }
    for (auto& t : ts) t.join();
    std::vector<double> all, first;
    for (int i = 0; i < viewers; ++i) {
      all.insert(all.end(), lags[i].begin(), lags[i].end());
      first.push_back(firsts[i]);
    }
    std::string out = std::to_string(all.size()) + " " + std::to_string(percentile(all, 0.5)) +
                      " " + std::to_string(percentile(all, 0.95)) + " " +
                      std::to_string(percentile(all, 1.0)) + " " +
                      std::to_string(percentile(first, 0.5)) + " " +
                      std::to_string(percentile(first, 1.0)) + "\n";
    (void)::write(pipefd[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::this_thread::sleep_for(200ms);  // the viewers connect
  c0 = cpuSeconds();
  feed.Run(hub.get(), seconds - 0.4, "/dev/null", &pts);
  const double loaded = (cpuSeconds() - c0) / (seconds - 0.4);
  int status = 0;
  ::waitpid(child, &status, 0);
  char buf[256] = {};
  ssize_t n = ::read(pipefd[0], buf, sizeof buf - 1);
  size_t fragments = 0;
  double p50 = 0, p95 = 0, max = 0, first50 = 0, firstMax = 0;
  if (n > 0)
    std::sscanf(buf, "%zu %lf %lf %lf %lf %lf", &fragments, &p50, &p95, &max, &first50, &firstMax);

  std::printf(
      "CPU per second of stream: record %.4f s, hub alone %.4f s, hub + %d viewers %.4f s\n",
      record, idle, viewers, loaded);
  std::printf("extra CPU per viewer: %.5f s per second = %.2f x the record phase\n",
              (loaded - idle) / viewers, record > 0 ? (loaded - idle) / viewers / record : 0);
  std::printf(
      "fragments received: %zu; arrival minus prft: p50 %.2f ms, p95 %.2f ms, max %.2f ms\n",
      fragments, p50, p95, max);
  std::printf("first fragment after the request: median %.1f ms, slowest %.1f ms\n", first50,
              firstMax);
  std::printf("stalled viewer: skips %.0f, dropped %.0f; bytes sent %.0f MB\n",
              stats->Value(writer::metrics::kLiveSkips),
              stats->Value(writer::metrics::kLiveDropped),
              stats->Value(writer::metrics::kLiveSentBytes) / 1e6);
  hub->End();
  std::filesystem::remove_all(dir);
  return 0;
}
