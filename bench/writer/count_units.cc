// Counts the access units a recorder kept, after the run:
//   count_units tavex <camera dir>...   H.264 records (distinct PTS) in a writer's segment files
//   count_units interleaved <file>...   RTP packets with the marker bit on channel 0
// One line per argument: "<argument> <count>".
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), {});
}

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// StreamID, header, then records "length, packet count, type, pts, ..."; a cut last record is
// not counted.
void tavex(const Bytes& f, std::set<int64_t>& pts) {
  size_t off = 0;
  for (int skip = 0; skip < 2; ++skip) {
    if (off + 4 > f.size()) return;
    off += 4 + le32(&f[off]);
  }
  while (off + 4 <= f.size()) {
    size_t len = le32(&f[off]);
    if (off + 4 + len > f.size() || len < 13) return;
    const uint8_t* b = &f[off + 4];
    if (b[4] == 2) {
      int64_t v = 0;
      std::memcpy(&v, b + 5, 8);  // little-endian host
      pts.insert(v);
    }
    off += 4 + len;
  }
}

uint64_t interleaved(const Bytes& f) {
  uint64_t n = 0;
  size_t off = 0;
  while (off + 4 <= f.size()) {
    if (f[off] != '$') {  // an RTSP message between frames
      size_t end = std::string_view(reinterpret_cast<const char*>(f.data()) + off, f.size() - off)
                       .find("\r\n\r\n");
      if (end == std::string_view::npos) return n;
      off += end + 4;
      continue;
    }
    size_t len = (static_cast<size_t>(f[off + 2]) << 8) | f[off + 3];
    if (off + 4 + len > f.size()) return n;
    if (f[off + 1] == 0 && len >= 12 && (f[off + 5] & 0x80)) ++n;
    off += 4 + len;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: count_units tavex|interleaved <path>...\n");
    return 2;
  }
  std::string mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    uint64_t count = 0;
    if (mode == "tavex") {
      std::set<int64_t> pts;
      std::error_code ec;
      for (auto& e : std::filesystem::recursive_directory_iterator(argv[i], ec))
        if (e.is_regular_file() && e.path().extension() == ".tavex") tavex(readFile(e.path()), pts);
      count = pts.size();
    } else {
      count = interleaved(readFile(argv[i]));
    }
    std::printf("%s %llu\n", argv[i], static_cast<unsigned long long>(count));
  }
  return 0;
}
