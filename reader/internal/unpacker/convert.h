// One segment's records into one transport stream: H.264 access units to the muxer, audio
// records through an AAC stream that may carry on from the previous file and into the next.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reader/internal/processor/aac_stream.h"
#include "reader/internal/processor/h264-aac_muxer.h"
#include "reader/internal/unpacker/unpack.h"
#include "support/error.h"

namespace reader::unpacker {

// The audio of one resolution directory between the conversions of two files: the encoder goes
// on, and the frames it made past the end of one file open the next.
struct AudioCarry {
  std::unique_ptr<processor::AacStream> Stream;
  std::vector<processor::AacFrame> Early;  // for Next
  std::string Next;                        // the segment the stream goes on into

  // Forgets everything: the next file starts a timeline of its own.
  void Reset() {
    Stream.reset();
    Early.clear();
    Next.clear();
  }
};

// A fault of one record that does not end the conversion: its message and the error.
using ConvertWarning = std::function<void(std::string_view message, const support::Error&)>;

struct ConvertOptions {
  std::string Name;             // of the segment, as a carry names it
  std::string OutputPath;       // created (or emptied) by the muxer
  mpegts::Sink* Tee = nullptr;  // also gets every byte of the output, as it is written
  ConvertWarning Warn;
  std::function<void(const std::string&)> OnStreamID;
  // The audio carried from the previous file and on into the next; none: this file's audio
  // stands alone, padded with silence at its end.
  AudioCarry* Carry = nullptr;
  // The next segment of the directory and its name, read only as far as its first audio;
  // none: the stream ends with this file.
  ByteSource* NextSource = nullptr;
  std::string NextName;
};

struct ConvertOutcome {
  std::optional<ReadError> Read;  // how the walk of the segment ended early, if it did
  // The segment holds H.265 pictures, which a transport stream here does not carry: the walk
  // stopped at the first, and nothing was written.
  bool Hevc = false;
  bool Created = false;  // the output was created (the muxer initialised)
  std::optional<support::Error> InitError;
  // What the closed output holds, or why it could not be completed.
  std::optional<processor::StreamSummary> Summary;
  std::optional<support::Error> CloseError;
};

// Walks src into the output. What was read before a fault is kept.
ConvertOutcome ConvertRecords(ByteSource& src, const ConvertOptions& options);

}  // namespace reader::unpacker
