// A thin layer over the VisualOn AAC encoder (vo-aacenc): 16-bit PCM in, AAC frames with ADTS
// headers out, appended to a sink one frame at a time. Only this file and its .cc know the
// library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "support/error.h"

namespace reader::processor {

// Where encoded frames go.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual support::Status Append(std::span<const uint8_t> data) = 0;
};

// Where samples come from: Read fills up to buf.size() bytes and returns how many; 0 means the
// source has ended.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual support::Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

class VectorSink : public ByteSink {
 public:
  support::Status Append(std::span<const uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }
  std::vector<uint8_t> bytes;
};

class SpanSource : public ByteSource {
 public:
  explicit SpanSource(std::span<const uint8_t> data) : data_(data) {}
  support::Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  std::span<const uint8_t> data_;
};

class AacEncoder {
 public:
  // Bit rate 0 asks for the default of 64000 bits per second.
  static constexpr int kDefaultBitRate = 64000;

  static support::Result<std::unique_ptr<AacEncoder>> Make(ByteSink& sink, int sampleRate,
                                                           int channels, int bitRate);
  ~AacEncoder();
  AacEncoder(const AacEncoder&) = delete;
  AacEncoder& operator=(const AacEncoder&) = delete;

  // Feeds the source chunk by chunk (1024 samples per channel) until a short or empty read.
  // Samples of an unfinished frame stay inside the encoder.
  support::Status Encode(ByteSource& source);
  // Releases the encoder instance; later calls do nothing.
  support::Status Close();

 private:
  struct Impl;
  AacEncoder(ByteSink& sink, std::unique_ptr<Impl> impl, size_t chunkSize);

  ByteSink& sink_;
  std::unique_ptr<Impl> impl_;
  size_t chunkSize_;
  std::vector<uint8_t> chunk_;
  std::vector<uint8_t> frame_;
};

// The text of a vo-aacenc status, wrapped as "aac: <text>".
support::Error AacStatusError(uint32_t status);

}  // namespace reader::processor
