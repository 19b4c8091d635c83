#include "reader/internal/unpacker/convert.h"

#include <span>

namespace reader::unpacker {
namespace {

using processor::AacFrame;
using processor::AacStream;

// At most this many records of the next file are read for its first audio: a file without
// sound is not read to its end.
constexpr int kLookaheadRecords = 256;

struct AudioRecord {
  int64_t Pts = 0;
  std::vector<uint8_t> Samples;
};

// Collects the first audio records of a file, until they reach `want` samples past `from` or
// stop following one another.
class Lookahead : public SegmentVisitor {
 public:
  Lookahead(int64_t from, int64_t want) : end_(from), want_(from + want) {}

  support::Status OnPacket(writer::storage::InterleavedPacket& p) override {
    if (++records_ > kLookaheadRecords) return support::Fail("enough");
    if (p.Type != writer::storage::kAudioSamples) return {};
    const auto n = static_cast<int64_t>(p.LPCMSamples.size() / 2);
    if (n == 0) return {};
    if (p.Pts < end_ - AacStream::kMaxFill || p.Pts > end_ + AacStream::kMaxFill ||
        p.Pts > AacStream::kMaxAbsPts) {
      return support::Fail("not continued");
    }
    end_ = std::max(end_, p.Pts + n);
    records.push_back({p.Pts, std::move(p.LPCMSamples)});
    if (end_ >= want_) {
      complete = true;
      return support::Fail("enough");
    }
    return {};
  }

  std::vector<AudioRecord> records;
  bool complete = false;

 private:
  int64_t end_;
  int64_t want_;
  int records_ = 0;
};

class Converter : public SegmentVisitor {
 public:
  explicit Converter(const ConvertOptions& options) : o_(options) {
    muxer_.FileName = o_.OutputPath;
    muxer_.H264Format = &h264_;
    muxer_.Mpeg4AudioFormat = &audio_;
    muxer_.Tee = o_.Tee;
    if (o_.Carry != nullptr) {
      if (o_.Carry->Next != o_.Name || !o_.Carry->Stream) o_.Carry->Reset();
      if (!o_.Carry->Stream) o_.Carry->Stream = std::make_unique<AacStream>();
      aac_ = o_.Carry->Stream.get();
    } else {
      own_ = std::make_unique<AacStream>();
      aac_ = own_.get();
    }
  }

  support::Status OnStreamID(const std::string& streamId) override {
    if (o_.OnStreamID) o_.OnStreamID(streamId);
    return {};
  }

  support::Status OnHeader(const writer::storage::Segment&, int64_t) override { return Start(); }

  support::Status OnPacket(writer::storage::InterleavedPacket& packet) override {
    return OnPacketView(ViewOf(packet));
  }

  // The units go to the muxer where they lie in the file's read buffer.
  support::Status OnPacketView(const PacketView& packet) override {
    if (packet.Type == writer::storage::kH265AccessUnit) {
      hevc_ = true;
      return support::Fail("H.265 access unit");
    }
    if (packet.Type == writer::storage::kH264AccessUnit) {
      if (auto st = muxer_.WriteH264(packet.Pts, packet.H264AUs); !st) {
        warn("write H264 packet error:", st.error());
      }
    } else if (packet.Type == writer::storage::kAudioSamples) {
      std::vector<AacFrame> frames;
      if (auto st = aac_->Add(packet.Pts, packet.LPCMSamples, frames); !st) {
        warn("converting to AAC frame error:", st.error());
      }
      writeAudio(frames);
    }
    return {};
  }

  // Creates the output; a file cut before its header still gets one, holding nothing.
  support::Status Start() {
    if (started_) {
      if (initError_) return support::Fail(*initError_);
      return {};
    }
    started_ = true;
    if (auto st = muxer_.Initialize(); !st) {
      initError_ = st.error();
      return st;
    }
    if (o_.Carry != nullptr) writeAudio(std::exchange(o_.Carry->Early, {}));
    return {};
  }
  const std::optional<support::Error>& initError() const { return initError_; }
  bool hevc() const { return hevc_; }

  support::Result<processor::StreamSummary> Close() {
    std::vector<AacFrame> frames;
    if (!carryOn(frames)) {
      if (auto st = aac_->Finish(frames); !st) warn("converting to AAC frame error:", st.error());
      if (o_.Carry != nullptr) o_.Carry->Reset();
    }
    writeAudio(frames);
    return muxer_.Close();
  }

 private:
  // Feeds the next file's first samples so that the frames holding this file's last ones come
  // out; those go here, the later ones wait for the next file. False when the stream ends here.
  bool carryOn(std::vector<AacFrame>& frames) {
    if (o_.Carry == nullptr || o_.NextSource == nullptr || !aac_->Started()) return false;
    const int64_t cut = aac_->End();
    Lookahead ahead(cut, AacStream::kLookahead);
    (void)ReadSegmentFile(*o_.NextSource, ahead);  // ends at the first audio that is enough
    if (!ahead.complete) return false;
    std::vector<AacFrame> out;
    for (const AudioRecord& r : ahead.records) {
      if (auto st = aac_->Add(r.Pts, r.Samples, out); !st) return false;
    }
    for (AacFrame& f : out) {
      if (f.Pts < cut) {
        frames.push_back(std::move(f));
      } else {
        o_.Carry->Early.push_back(std::move(f));
      }
    }
    o_.Carry->Next = o_.NextName;
    return true;
  }

  void writeAudio(const std::vector<AacFrame>& frames) {
    for (const auto& f : frames) {
      if (auto st = muxer_.WriteAAC(std::span(&f.Adts, 1), f.Pts); !st) {
        warn("write G711 packet error:", st.error());
      }
    }
  }

  void warn(std::string_view message, const support::Error& e) {
    if (o_.Warn) o_.Warn(message, e);
  }

  ConvertOptions o_;
  processor::H264ParameterSets h264_;
  processor::Mpeg4AudioDescription audio_;
  processor::MpegtsMuxer muxer_;
  std::unique_ptr<AacStream> own_;
  AacStream* aac_ = nullptr;  // the file's audio records, as one stream
  bool started_ = false;
  bool hevc_ = false;
  std::optional<support::Error> initError_;
};

}  // namespace

ConvertOutcome ConvertRecords(ByteSource& src, const ConvertOptions& options) {
  ConvertOutcome out;
  Converter converter(options);
  auto read = ReadSegmentFile(src, converter);
  if (!read) out.Read = read.error();
  if (converter.hevc()) {
    out.Hevc = true;
    if (options.Carry != nullptr) options.Carry->Reset();
    return out;
  }
  (void)converter.Start();
  if (converter.initError()) {
    out.InitError = converter.initError();
    if (options.Carry != nullptr) options.Carry->Reset();
    return out;
  }
  out.Created = true;
  auto summary = converter.Close();
  if (summary) {
    out.Summary = *summary;
  } else {
    out.CloseError = summary.error();
  }
  return out;
}

}  // namespace reader::unpacker
