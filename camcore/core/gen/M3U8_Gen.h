// Playlist generation of the reader: the listing of a resolution directory by file number, the
// media playlist task of a camera and the master playlist writes it starts.
//
// File names have four parts joined by underscores: time of day, date, "videoFragment" and the
// number with its extension (14-05-00_01-04-2025_videoFragment_7.ts).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "media/hls/playlist.h"
#include "support/clock.h"
#include "support/log/logger.h"

namespace gen {

// What the tasks take from their surroundings, so that tests can fix it.
struct Options {
  support::Clock* clock = &support::SystemClock();
  // Source of PROGRAM-ID values; empty: a process-wide generator seeded from the system.
  std::function<uint32_t()> random;
  // The media playlist task ends after this many passes; 0: it runs until stopped.
  uint64_t passes = 0;
};

// The names of the directory's files whose name ends in "." + format ("ts", "tavex"), ordered by
// file number ascending. Files that share a number (left by different runs of the writer) are
// all listed, the older first by the time in their names. Names are returned as they are on disk.
// A name not of the four-part shape, or whose number is not a decimal number, is passed over with
// a "Can't convert sequence number:" record; an unreadable directory gives
// "It is impossible to read the path or it does not exist:" and the names read before the fault.
std::vector<std::string> StringDirEntryList(const std::string& path, std::string_view format,
                                            const support::log::LoggerPtr& log);

// The file number of a four-part name; 0 with a "Can't convert sequence number:" record when the
// name has no such number.
int64_t getNumber(std::string_view item, const support::log::LoggerPtr& log);

// The media playlist of the listed names: version 6, media sequence of the first name, one
// entry of the given duration per name, and a discontinuity before every entry whose number does
// not follow the one before (a new writer session restarts its timestamps, RFC 8216 §6.2.1).
// durationOf, when given, tells how long a listed file really plays; duration stands for the
// files it knows nothing about. A cut recording (a writer stopped mid-minute) must not claim a
// whole minute: players place every later entry by these durations (RFC 8216 §4.3.2.1).
hls::MediaPlaylist BuildMediaPlaylist(
    const std::vector<std::string>& names, double duration, const support::log::LoggerPtr& log,
    const std::function<std::optional<double>(const std::string&)>& durationOf = {});

// The master playlist of a camera: one variant per resolution, in the given order.
hls::MasterPlaylist BuildMasterPlaylist(const std::string& cameraName,
                                        const std::vector<std::string>& Resolutions,
                                        const std::function<uint32_t()>& random);

// One master playlist task: waits a second, then writes <mainPath>/<cameraName>/Master<cameraName>
// .m3u8 once, unless the data directory can't be listed or is empty. Writes of one camera must
// not run at the same time; MasterPlaylistTasks runs them one after the other.
void masterPlaylistGenerator(const std::string& mainPath, const std::string& cameraName,
                             const std::vector<std::string>& Resolutions,
                             const support::log::LoggerPtr& log, const Options& options);

// The master playlist tasks of one camera, run one at a time on a thread of their own. A task
// asked for while another still waits to start is covered by the waiting one, which writes the
// newest resolution list; so at most one waits and writes never overlap.
class MasterPlaylistTasks {
 public:
  MasterPlaylistTasks(std::string mainPath, std::string cameraName, support::log::LoggerPtr log,
                      Options options);
  // Runs the waiting task, if any, then ends the thread.
  ~MasterPlaylistTasks();
  MasterPlaylistTasks(const MasterPlaylistTasks&) = delete;
  MasterPlaylistTasks& operator=(const MasterPlaylistTasks&) = delete;

  void Start(std::vector<std::string> Resolutions);

 private:
  void run(std::stop_token stop);

  const std::string mainPath_;
  const std::string cameraName_;
  const support::log::LoggerPtr log_;
  const Options options_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::optional<std::vector<std::string>> waiting_;  // guarded by mu_
  std::jthread thread_;                              // last member: starts after the others exist
};

// The media playlist task of one camera: every 3 s (first after 6 s) it writes, for every
// resolution directory, <mainPath>/<cameraName>/<resolution>/Media<cameraName>.m3u8 and starts a
// master playlist task. Resolution directories that appear under the camera directory later are
// taken up on the next pass. Runs until stop is requested or options.passes passes are done; a
// stop is seen between waits. Suits std::jthread, which passes the stop token.
void MediaPlaylistGenerator(std::stop_token stop, std::string mainPath, std::string cameraName,
                            double duration, std::vector<std::string> Resolutions,
                            support::log::LoggerPtr log, Options options);

// Writes text to dir/name through a temporary file in dir that is renamed into place, so that a
// reader of dir/name sees the old or the new text, never a part. A failure before the
// temporary file exists is the create error; any later one is the write error.
struct WriteResult {
  std::optional<support::Error> create;
  std::optional<support::Error> write;
};
WriteResult ReplaceFile(const std::string& dir, const std::string& name, std::string_view text);

}  // namespace gen
