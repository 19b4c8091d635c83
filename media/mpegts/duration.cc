#include "media/mpegts/duration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "media/mpegts/writer.h"

namespace mpegts {
namespace {

constexpr size_t kHeadBytes = 256 << 10;
constexpr size_t kTailBytes = 512 << 10;
constexpr int64_t kWrap = int64_t{1} << 33;
constexpr double kClock = 90000.0;
constexpr int64_t kLoneFrame = 3600;

// Video PTS values of the PES packets that start in whole packets of data; offset is where data
// starts in the stream, so that packets are taken at multiples of 188.
std::vector<int64_t> VideoPts(std::span<const uint8_t> data, uint64_t offset) {
  std::vector<int64_t> out;
  size_t skip = static_cast<size_t>((kPacketSize - offset % kPacketSize) % kPacketSize);
  for (size_t at = skip; at + kPacketSize <= data.size(); at += kPacketSize) {
    const uint8_t* p = data.data() + at;
    if (p[0] != 0x47 || !(p[1] & 0x40)) continue;  // sync byte, payload_unit_start_indicator
    size_t pos = 4;
    uint8_t afc = (p[3] >> 4) & 0x3;
    if (afc == 2 || afc == 0) continue;  // no payload
    if (afc == 3) pos += 1 + p[4];
    if (pos + 14 > kPacketSize) continue;
    const uint8_t* pes = p + pos;
    if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || (pes[3] & 0xF0) != 0xE0) continue;
    if (!(pes[7] & 0x80)) continue;  // PTS_DTS_flags
    const uint8_t* t = pes + 9;
    int64_t pts = (int64_t{t[0] & 0x0E} << 29) | (int64_t{t[1]} << 22) |
                  (int64_t{t[2] & 0xFE} << 14) | (int64_t{t[3]} << 7) | (t[4] >> 1);
    out.push_back(pts);
  }
  return out;
}

}  // namespace

std::optional<double> StreamDuration(std::span<const uint8_t> head, std::span<const uint8_t> tail,
                                     uint64_t tailOffset) {
  std::vector<int64_t> first = VideoPts(head, 0);
  std::vector<int64_t> last = VideoPts(tail, tailOffset);
  if (first.empty() || last.empty()) return std::nullopt;
  // Times relative to the stream's first PTS, in the 33-bit clock's circle: a wrap inside the
  // stream does not turn its end into its start.
  const int64_t ref = first.front();
  auto rel = [&](int64_t v) { return ((v - ref) % kWrap + kWrap + kWrap / 2) % kWrap - kWrap / 2; };
  int64_t start = 0, end = 0;
  for (int64_t v : first) start = std::min(start, rel(v));
  for (int64_t& v : last) {
    v = rel(v);
    end = std::max(end, v);
  }
  // One frame: the smallest step between the pictures near the end.
  std::sort(last.begin(), last.end());
  int64_t step = 0;
  for (size_t i = 1; i < last.size(); ++i) {
    int64_t d = last[i] - last[i - 1];
    if (d > 0 && (step == 0 || d < step)) step = d;
  }
  // A single picture has no step to go by: count it as one frame at 25 per second.
  if (step == 0) step = kLoneFrame;
  return static_cast<double>(end - start + step) / kClock;
}

support::Result<std::optional<double>> FileDuration(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return support::Fail(support::SysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return support::Fail(support::SysError("stat", path, err));
  }
  auto size = static_cast<uint64_t>(st.st_size);
  auto readAt = [&](uint64_t offset, size_t n) {
    std::vector<uint8_t> buf(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, buf.data() + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    buf.resize(got);
    return buf;
  };
  std::vector<uint8_t> head = readAt(0, static_cast<size_t>(std::min<uint64_t>(size, kHeadBytes)));
  uint64_t tailOffset = size > kTailBytes ? size - kTailBytes : 0;
  std::vector<uint8_t> tail = readAt(tailOffset, static_cast<size_t>(size - tailOffset));
  ::close(fd);
  return StreamDuration(head, tail, tailOffset);
}

}  // namespace mpegts
