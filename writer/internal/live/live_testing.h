// Test-only: a live viewer over loopback HTTP and checks of what it received.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/unique_fd.h"

namespace writer::live::test {

// A viewer over loopback HTTP/1.1 (IPv4); every wait is bounded.
class Viewer {
 public:
  // rcvbuf > 0 makes the socket's receive buffer that small, for a viewer that stops reading.
  Viewer(int port, const std::string& path, int rcvbuf = 0);
  // Reads what comes within the time; false once the server closed.
  bool Read(std::chrono::milliseconds within);
  // Reads until the server closes, or 10 s without that.
  void ReadToClose();
  int Status() const;
  std::string Head() const;
  // The body so far, chunk framing taken off (RFC 9112 7.1); complete tells whether the last
  // chunk came.
  std::vector<uint8_t> Body(bool* complete = nullptr) const;
  bool Closed() const { return closed_; }

 private:
  support::UniqueFd fd_;
  std::string raw_;
  bool closed_ = false;
};

struct Fragments {
  bool InitFirst = false;  // ftyp and moov lead
  int Count = 0;           // moof boxes
  int WithPrft = 0;        // moof boxes right behind a prft
  bool FirstSync = false;  // the first fragment's sample is a sync sample
  std::string Error;
};

// Reads the boxes of a captured stream.
Fragments Inspect(const std::vector<uint8_t>& body);

// body cut after its last whole top-level box, for a capture taken off mid-fragment.
std::vector<uint8_t> WholeBoxes(const std::vector<uint8_t>& body);

// What "ffmpeg -v error" says decoding path ("" when it decodes without a message).
std::string FfmpegErrors(const std::string& path);

void Save(const std::vector<uint8_t>& body, const std::string& path);

}  // namespace writer::live::test
