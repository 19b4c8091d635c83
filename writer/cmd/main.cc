// writer: records every camera of the cameras file. Runs until SIGTERM or SIGINT, which stop
// every camera with its files closed; SIGHUP reads the cameras file again.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "camcore/core/log/log.h"
#include "support/clock.h"
#include "support/flags.h"
#include "support/log/line_logger.h"
#include "support/log/logger.h"
#include "support/version.h"
#include "writer/internal/cluster/node.h"
#include "writer/internal/config/config.h"
#include "writer/internal/ingest/decode/ffmpeg_decoder.h"
#include "writer/internal/ingest/session/cameras.h"
#include "writer/internal/ingest/session/runtime.h"
#include "writer/internal/live/directory.h"
#include "writer/internal/log/log.h"
#include "writer/internal/metrics/metrics.h"

namespace {

using writer::ingest::session::CameraSet;

// How long a stop waits for the cameras' files to be written and closed.
constexpr std::chrono::seconds kStopBound{10};

// The cluster starts and stops the cameras of the file through the set.
class ClusterCameras : public writer::cluster::CameraControl {
 public:
  explicit ClusterCameras(CameraSet& set) : set_(set) {}
  void Start(const std::string& label) override { set_.Start(label); }
  void Stop(const std::string& label) override { set_.Stop(label); }
  bool Storing(const std::string& label) const override { return set_.Storing(label); }

 private:
  CameraSet& set_;
};

// The label of the camera whose live path this is, for sending a viewer to its node.
std::optional<std::string> LabelOfLivePath(const CameraSet& set, std::string_view path) {
  auto where = writer::live::LivePath(path);
  if (!where) return std::nullopt;
  for (const auto& label : set.Labels()) {
    auto r = set.Record(label);
    if (r && (r->Name == where->first || r->AlternativeName == where->first)) return label;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t metricsPort = writer::config::kMetricsPort;
  support::flags::Parser flags("writer",
                               "Records the RTSP cameras of the cameras file into the storage "
                               "tree under $HOME/storage.");
  flags.Text("cameras", "PATH", "cameras file", &writer::config::Cameras);
  flags.Int("metrics-port", "N", "TCP port of /metrics on every address", &metricsPort, 0, 65535);
  std::string httpListen = writer::config::kHttpListen;
  flags.Text("http-listen", "ADDR:PORT", "address of the live view (/live/...) and /cluster",
             &httpListen);
  std::string clusterEndpoints, node, advertise;
  flags.Text("cluster", "URL[,URL...]",
             "etcd endpoints: record only the cameras this node owns in the cluster",
             &clusterEndpoints);
  flags.Text("node", "NAME", "this host's unique node name in the cluster", &node);
  flags.Text("advertise", "URL", "this node's base address (/live, /api, /cluster) for the others",
             &advertise);
  if (auto exit = support::flags::HandleCommandLine(flags, argc, argv, support::Version()))
    return *exit;
  std::optional<writer::cluster::NodeOptions> clusterOptions;
  if (!clusterEndpoints.empty() || !node.empty() || !advertise.empty()) {
    auto o = writer::cluster::MakeNodeOptions(clusterEndpoints, node, advertise);
    if (!o) {
      support::log::Println("writer: ", o.error().Text());
      return 2;
    }
    clusterOptions = std::move(*o);
  }

  // Signals are taken by this thread alone, so every thread started from here on blocks them.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGHUP, SIGTERM, SIGINT}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  writer::ingest::decode::QuietFFmpegLog();  // progress lines alone on standard error
  std::thread(writer::metrics::serveMetrics, static_cast<int>(metricsPort)).detach();
  writer::log::StartMainLogger(writer::config::Local, writer::config::kProgram);
  // What every camera shares, for the life of the process.
  auto home = camcore::log::HomeDir();
  writer::ingest::session::Runtime runtime(
      support::SystemClock(), (home ? *home : std::string()) + "/" + writer::config::Local);
  auto cameras = writer::ingest::session::StartWriter(runtime, !clusterOptions);
  ClusterCameras control(*cameras);
  std::unique_ptr<writer::cluster::Node> cluster;
  if (clusterOptions) {
    cluster =
        std::make_unique<writer::cluster::Node>(*clusterOptions, control, support::SystemClock());
    cluster->SetCameras(cameras->Labels());
    writer::metrics::Cluster.Set(&cluster->Coord().Metrics());
  }
  auto wrap = [&](support::http::Route live) {
    if (!cluster) return live;
    return writer::cluster::RedirectElsewhere(std::move(live), [&](std::string_view path) {
      auto label = LabelOfLivePath(*cameras, path);
      return label ? cluster->Coord().OwnerElsewhere(*label) : std::nullopt;
    });
  };
  std::vector<support::http::Route> extra;
  if (cluster) extra.push_back(cluster->StatusRoute());
  // Recording goes on without the live view.
  auto live = writer::live::Listen(runtime.Live(), httpListen, wrap, std::move(extra));
  if (!live) support::log::Println(live.error().Text());

  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig == SIGHUP) {
      if (writer::ingest::session::ReloadCameras(*cameras) && cluster) {
        cluster->SetCameras(cameras->Labels());
      }
      continue;
    }
    writer::log::Log->Info("stopping:", {support::log::Text("signal", strsignal(sig))});
    support::log::Println("stopping: ", strsignal(sig));
    if (cluster) {
      writer::metrics::Cluster.Set(nullptr);
      cluster.reset();  // gives the lease back: the others take the cameras at once
    }
    if (!cameras->StopAll(kStopBound)) {
      for (const auto& name : cameras->Stopping()) {
        writer::log::Log->Error(
            "stopped before its files were written and closed; what its queue held is lost:",
            {support::log::Text("camera", name)});
      }
    }
    // The sessions' tasks are not joined: a disk that does not answer must not hold the exit.
    std::_Exit(0);
  }
}
