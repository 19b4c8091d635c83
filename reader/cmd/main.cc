// reader: converts the finished segments of every camera, keeps their playlists and deletes the
// oldest minutes when they are too old or the disk too full. Runs until killed, or ends with
// status 0 when start-up fails.
#include <unistd.h>

#include <span>
#include <string_view>
#include <thread>

#include "camcore/core/log/log.h"
#include "reader/internal/cluster/cluster.h"
#include "reader/internal/config/config.h"
#include "reader/internal/export/api.h"
#include "reader/internal/frames/frames.h"
#include "reader/internal/log/log.h"
#include "reader/internal/metrics/camera_stats.h"
#include "reader/internal/metrics/metrics.h"
#include "reader/internal/retention/retention.h"
#include "reader/internal/unpacker/proc.h"
#include "support/etcd/etcd_store.h"
#include "support/flags.h"
#include "support/http/server.h"
#include "support/version.h"

namespace {

std::string dataDir() {
  auto home = camcore::log::HomeDir();
  return home ? *home + "/" + reader::config::Local + "/data" : "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "export") {
    return reader::exporter::RunExportCommand(std::span(argv + 2, argc - 2), dataDir());
  }
  int64_t metricsPort = reader::config::kMetricsPort;
  std::string listen(reader::config::kHttpListen);
  reader::retention::Settings keep;
  keep.Period = std::chrono::seconds(reader::config::kPeriodSeconds);
  support::flags::Parser flags("reader",
                               "Converts the recorded segments under $HOME/storage to MPEG-TS, "
                               "keeps their HLS playlists and deletes the oldest minutes.");
  flags.Int("metrics-port", "N", "TCP port of /metrics on every address", &metricsPort, 0, 65535);
  flags.Int("keep-days", "N", "days of recordings to keep (0: no limit)", &keep.KeepDays, 0,
            100000);
  flags.Number("min-free-percent", "P", "free space to keep, in percent of the storage disk",
               &keep.MinFreePercent, 0, 100);
  flags.Size("min-free-size", "SIZE", "free space to keep at least", &keep.MinFreeBytes);
  flags.Text("http-listen", "ADDR:PORT", "address of /api (cameras, recordings, export)", &listen);
  std::string clusterEndpoints, node;
  flags.Text("cluster", "URL[,URL...]",
             "etcd endpoints of a cluster: /api answers for every node's recordings",
             &clusterEndpoints);
  flags.Text("node", "NAME", "this host's node name in the cluster (as its writer's)", &node);
  bool keepSegments = false;
  flags.Switch("keep-segments", "keep each segment file beside its transport stream",
               &keepSegments);
  if (auto exit = support::flags::HandleCommandLine(flags, argc, argv, support::Version())) {
    return *exit;
  }

  std::thread(reader::metrics::serveMetrics, static_cast<int>(metricsPort)).detach();
  reader::log::StartMainLogger(reader::config::Local, reader::config::kProgram);
  reader::retention::Claims claims;
  reader::unpacker::ProcOptions options;
  options.Claims = &claims;
  options.KeepSegments = keepSegments;
  reader::unpacker::Cameras cameras(reader::config::Local, reader::log::Log, options);
  std::unique_ptr<reader::cluster::Members> members;  // the API's routes use it: made first
  // Streams published before frame indexes were kept get theirs, off the request path.
  std::jthread backfill([](std::stop_token stop) {
    reader::frames::Backfill(dataDir(), [&] { return stop.stop_requested(); });
  });
  std::unique_ptr<support::http::Server> api;
  if (auto address = support::http::ParseListenAddress(listen); !address) {
    reader::log::Log->Error("http-listen:", {support::log::Err(address.error())});
  } else {
    auto routes = reader::exporter::Routes(
        {dataDir(), [&](const std::string& camera) { return cameras.Archive(camera); }});
    if (!clusterEndpoints.empty()) {
      auto endpoints = support::etcd::ParseEndpoints(clusterEndpoints);
      if (!endpoints || node.empty()) {
        reader::log::Log->Error(
            "cluster:", {support::log::Text(
                            "error", endpoints ? "--node is missing" : endpoints.error().Text())});
      } else {
        members = std::make_unique<reader::cluster::Members>(
            std::make_unique<support::etcd::EtcdStore>(*endpoints, std::chrono::milliseconds(2000)),
            node);
        routes = reader::cluster::Routes(
            std::move(routes), [m = members.get()] { return m->Others(); }, node);
      }
    }
    auto server = support::http::Server::Start({{address->first, address->second, routes}});
    if (!server) {
      reader::log::Log->Error("http-listen:", {support::log::Err(server.error())});
    } else {
      api = std::move(*server);
    }
  }
  std::jthread deletion;
  if (auto home = camcore::log::HomeDir()) {
    std::string data = *home + "/" + reader::config::Local + "/data";
    deletion = std::jthread([&, data](std::stop_token stop) {
      reader::retention::Retention r(
          data, keep, reader::retention::FileSystemSpace(), support::SystemClock(),
          reader::log::Log, &claims,
          [&](const std::string& camera, const std::string& res,
              const std::vector<std::string>& names) {
            if (auto archive = cameras.Archive(camera)) archive->Remove(res, names);
          },
          [&](const std::string& camera, const std::string& res,
              size_t n) -> std::optional<std::vector<std::string>> {
            auto archive = cameras.Archive(camera);
            return archive ? archive->Oldest(res, n) : std::nullopt;
          });
      r.Run(stop, reader::config::kRetentionInterval, [](const reader::retention::PassResult& p) {
        reader::metrics::StorageFree.Set(static_cast<double>(p.FreeAfter));
        reader::metrics::StorageFloor.Set(static_cast<double>(p.Floor));
        reader::metrics::RetentionDeletedMinutes.Add(static_cast<double>(p.Minutes));
        reader::metrics::RetentionDeletedBytes.Add(static_cast<double>(p.Bytes));
      });
    });
  }
  std::stop_source never;
  auto st = cameras.Run(never.get_token());
  if (!st) reader::log::Log->Error("Failed to create flow", {support::log::Err(st.error())});
  // Tasks that started keep no state worth a shutdown: end them with the process.
  ::_exit(0);
}
