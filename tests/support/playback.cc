/*
 * Serves a storage tree over HTTP from a background thread while ffmpeg, run through the shell,
 * plays one camera's master playlist and discards the output. The caller gets the exit status and
 * error text, so a failed playback is still a successful result; only a failed mount or bind
 * returns an error.
 */
#include "tests/support/playback.h"

#include <cstdlib>
#include <thread>

#include <httplib.h>

#include "media/hls/playlist.h"
#include "support/testing/subprocess.h"

namespace tests {

support::Result<Playback> PlayMasterPlaylist(const std::string& storageRoot,
                                             const std::string& camera, int seconds,
                                             int limitSeconds, const std::string& workDir) {
  httplib::Server server;
  if (!server.set_mount_point("/", storageRoot)) {
    return support::Fail("can't serve " + storageRoot);
  }
  server.set_file_extension_and_mimetype_mapping("m3u8", "application/vnd.apple.mpegurl");
  server.set_file_extension_and_mimetype_mapping("ts", "video/mp2t");
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return support::Fail("can't bind a loopback port");
  // The port is already bound, so its number can go into the command below.
  std::thread serving([&] { server.listen_after_bind(); });
  std::string err = workDir + "/ffmpeg.err";
  std::string cam = hls::EscapePathSegment(camera);
  // The playlists have no end tag: without a start index and a length ffmpeg waits for more.
  std::string cmd =
      "timeout -k 5 " + std::to_string(limitSeconds) +
      " ffmpeg -nostdin -v error -live_start_index 0 -i 'http://127.0.0.1:" + std::to_string(port) +
      "/data/" + cam + "/Master" + cam + ".m3u8' -t " + std::to_string(seconds) +
      " -f null - 2> '" + err + "'";
  Playback out;
  out.Status = std::system(cmd.c_str());
  // Makes listen_after_bind return; without it the join would wait forever.
  server.stop();
  serving.join();
  out.Errors = support::test::ReadFile(err);
  return out;
}

}  // namespace tests
