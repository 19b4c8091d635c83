/*
 * Makes the directories of a run below $HOME and builds the loggers that write there. StartMainLog
 * has DirCreator make the logs directory first, because the file name is built from the path it
 * returns, and then opens the logger through Rotating, which camera logs share. Directory failures
 * go to the global Log on standard error, as the main logger does not exist yet at that point.
 */
#include "camcore/core/log/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "camcore/proto/common/timestamp.h"
#include "support/files.h"
#include "support/log/repeat.h"
#include "support/log/rotating_file.h"

namespace camcore::log {
namespace {

using support::log::Err;

// The options take the clock by address, so the caller's clock has to outlive the logger.
support::log::LoggerPtr Rotating(const std::string& path, int64_t max_bytes, bool to_stdout,
                                 support::Clock& clock, const std::string& root) {
  support::log::RotatingFileOptions opt;
  opt.Path = path;
  opt.MaxBytes = max_bytes;
  opt.MaxBackups = kLogMaxBackups;
  opt.MaxAge = kLogMaxAge;
  opt.Compress = true;
  opt.Clock = &clock;
  opt.Root = root;
  // Repeated errors are told once a second, in the file and on standard output alike.
  std::vector<std::shared_ptr<support::log::Sink>> sinks{std::make_shared<support::log::RepeatSink>(
      std::make_shared<support::log::RotatingFile>(opt), clock)};
  if (to_stdout) {
    sinks.push_back(
        std::make_shared<support::log::RepeatSink>(support::log::FdSink(STDOUT_FILENO), clock));
  }
  return std::make_shared<support::log::Logger>(std::move(sinks), clock);
}

}  // namespace

// Built during static initialisation, so another file's static initialisers cannot count on it
// being ready.
support::log::LoggerPtr Log =
    std::make_shared<support::log::Logger>(std::vector<std::shared_ptr<support::log::Sink>>{
        std::make_shared<support::log::RepeatSink>(support::log::FdSink(STDERR_FILENO))});

support::log::LoggerPtr MainLogging(const std::string& logPath, support::Clock& clock,
                                    const std::string& root) {
  return Rotating(logPath, kMainLogMaxBytes, true, clock, root);
}

support::log::LoggerPtr CamLogging(const std::string& camPath, support::Clock& clock,
                                   const std::string& root) {
  return Rotating(camPath, kCamLogMaxBytes, false, clock, root);
}

support::Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as missing, so the caller has an error to report.
  if (home == nullptr || *home == '\0') return support::Fail("$HOME is not defined");
  return std::string(home);
}

// Works in two steps, the second tried only if the first succeeds, so one call reports at most one
// directory error. With home "/home/u", local "storage" and param "data/cam1", root is
// "/home/u/storage" and the rest is made beneath it.
std::string DirCreator(std::string_view local, std::string_view param) {
  std::string home;
  if (auto h = HomeDir()) {
    home = *h;
  } else {
    Log->Error("Can't find home dir:", {Err(h.error())});
  }
  const std::string root = fmt::format("{}/{}", home, local);
  std::string path = root + "/" + std::string(param);
  // The storage root itself may be a link (to a larger disk, say); what is below it is ours.
  if (auto st = support::MkdirAll(root); !st) {
    Log->Error("Can't create directory:", {Err(st.error())});
  } else if (auto dir = support::OpenDirBeneath(root, param, true); !dir) {
    Log->Error("Can't create directory:", {Err(dir.error())});
  }
  return path;
}

MainLog StartMainLog(std::string_view local, std::string_view program, support::Clock& clock) {
  MainLog out;
  out.LogsDirectory = DirCreator(local, "logs");
  std::string path = fmt::format("{}/{}-main_{}.log", out.LogsDirectory, program,
                                 common::TimestampText(clock.Now()));
  // The parent of the logs directory is the storage root, so the logs directory itself falls under
  // the link check.
  out.Logger = MainLogging(path, clock, std::string(support::SplitPath(out.LogsDirectory).Dir));
  return out;
}

}  // namespace camcore::log
