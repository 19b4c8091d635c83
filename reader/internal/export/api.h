// The reader's recordings API and the export command:
// - GET /api/cameras: every camera directory with its resolutions (label, codec, picture size);
// - GET /api/recordings?camera=&resolution=[&from=&to=]: the recorded ranges, from the kept
//   archive of published minutes (names and measured durations), contiguous minutes merged and
//   split where video is missing for more than 1.5 s;
// - GET /api/export?camera=&resolution=&from=&to=: the progressive MP4 of plan.h, its length
//   known up front, byte ranges served by the HTTP server.
// Camera and resolution are only ever names of existing directories of the data tree; errors
// are JSON {"error": "..."}, 400 for bad times and 404 for unknown names or nothing recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "camcore/core/gen/archive.h"
#include "reader/internal/export/plan.h"
#include "support/error.h"
#include "support/http/server.h"

namespace reader::exporter {

inline constexpr int64_t kMaxRangeMs = 24 * 3600 * 1000;

struct ApiOptions {
  std::string DataDir;
  // The archive of a camera the conversion keeps; null when there is none (yet).
  std::function<std::shared_ptr<camcore::gen::CameraArchive>(const std::string&)> Archive;
};

std::vector<support::http::Route> Routes(ApiOptions options);

// A request's answer or its refusal: status and message.
struct Refusal {
  int Status = 400;
  std::string Message;
};

// The export of a request's parameters, checked as the API checks them.
struct ExportRequest {
  std::string Camera, Resolution;
  int64_t FromMs = 0, ToMs = 0;
};
std::variant<ExportRequest, Refusal> CheckExport(const std::string& dataDir,
                                                 std::optional<std::string_view> camera,
                                                 std::optional<std::string_view> resolution,
                                                 std::optional<std::string_view> from,
                                                 std::optional<std::string_view> to);
std::variant<std::unique_ptr<Export>, Refusal> OpenExport(const std::string& dataDir,
                                                          const ExportRequest& r);

// `reader export --camera NAME --resolution LABEL --from T --to T -o FILE|-`: args after
// "export". Returns the exit status.
int RunExportCommand(std::span<const char* const> args, const std::string& dataDir);

}  // namespace reader::exporter
