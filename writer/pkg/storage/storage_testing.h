// Test-only helpers shared by the tests of the segment writer and reader.
#pragma once

#include <stdlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "writer/pkg/storage/file.h"

namespace writer::storage::test {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orv-storage-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Camera cam1, Date 14-05-00_01-04-2025, Duration 60, one record holding one H.264 access unit
// of two NAL units (67 42 00 and 65 88) at Pts 180000 (two seconds at 90 kHz).
inline constexpr std::string_view kWorkedStreamID = "cam1";

inline Segment WorkedSegment() {
  Segment seg;
  seg.Date = "14-05-00_01-04-2025";
  seg.Duration = "60";
  seg.Packet.Type = kH264AccessUnit;
  seg.Packet.Pts = 180000;
  seg.Packet.H264AUs = {{0x67, 0x42, 0x00}, {0x65, 0x88}};
  return seg;
}

// The 75 bytes of that file.
inline constexpr std::array<uint8_t, 75> kWorkedFile = {
    0x04, 0x00, 0x00, 0x00,                                      // StreamID length 4
    0x63, 0x61, 0x6d, 0x31,                                      // "cam1"
    0x1d, 0x00, 0x00, 0x00,                                      // header length 29
    0x13, 0x00, 0x00, 0x00,                                      // Date length 19
    0x31, 0x34, 0x2d, 0x30, 0x35, 0x2d, 0x30, 0x30, 0x5f,        // "14-05-00_"
    0x30, 0x31, 0x2d, 0x30, 0x34, 0x2d, 0x32, 0x30, 0x32, 0x35,  // "01-04-2025"
    0x02, 0x00, 0x00, 0x00,                                      // Duration length 2
    0x36, 0x30,                                                  // "60"
    0x1e, 0x00, 0x00, 0x00,                                      // record length 30
    0x01, 0x00, 0x00, 0x00,                                      // packet count 1
    0x02,                                                        // Type 2
    0x20, 0xbf, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,              // Pts 180000
    0x02, 0x00, 0x00, 0x00,                                      // NAL unit count 2
    0x03, 0x00, 0x00, 0x00, 0x67, 0x42, 0x00,                    // NAL unit of 3 bytes
    0x02, 0x00, 0x00, 0x00, 0x65, 0x88,                          // NAL unit of 2 bytes
};

}  // namespace writer::storage::test
