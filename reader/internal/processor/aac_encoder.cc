/*
 * Wraps the C encoder between a source and a sink. Make creates the library instance with its
 * memory callbacks and sets the format; Encode moves PCM from the source through chunk_ into the
 * library and drains finished frames through frame_ into the sink; Close, also run by the
 * destructor, frees the instance. Library statuses leave as errors made by AacStatusError. The
 * sink is held by reference and must outlive the last Encode.
 */
#include "reader/internal/processor/aac_encoder.h"

#include <vo-aacenc/cmnMemory.h>
#include <vo-aacenc/voAAC.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace reader::processor {
namespace {

constexpr size_t kChunkBytesPerChannel = 2048;  // 1024 samples of 16 bits
constexpr size_t kFrameRoom = 20480;

// Exact codes are tried first, then the common ones by their low 16 bits, provided the top hex
// digit is 8. Null means that no text is known, and AacStatusError then prints the number, as in
// "status 0x90000001".
const char* statusText(uint32_t status) {
  switch (status) {
    case VO_ERR_AUDIO_UNSCHANNEL:
      return "unsupported number of channels";
    case VO_ERR_AUDIO_UNSSAMPLERATE:
      return "unsupported sample rate";
    case VO_ERR_AUDIO_UNSFEATURE:
      return "unsupported feature";
    case VO_ERR_AAC_UNSFILEFORMAT:
      return "unsupported file format";
    case VO_ERR_AAC_UNSPROFILE:
      return "unsupported profile";
    default:
      break;
  }
  if ((status & 0xF0000000u) != 0x80000000u) return nullptr;
  // The common codes carry the module in the middle bits (voIndex.h: 0x8xxx000n).
  switch (status & 0xFFFFu) {
    case 0x0001:
      return "failed";
    case 0x0002:
      return "out of memory";
    case 0x0003:
      return "not implemented";
    case 0x0004:
      return "invalid argument";
    case 0x0005:
      return "input buffer too small";
    case 0x0006:
      return "output buffer too small";
    case 0x0007:
      return "wrong status";
    case 0x0008:
      return "wrong parameter id";
    case 0x0009:
      return "license error";
    default:
      return nullptr;
  }
}

}  // namespace

support::Error AacStatusError(uint32_t status) {
  std::string text;
  if (const char* t = statusText(status)) {
    text = t;
  } else {
    char buf[32];
    std::snprintf(buf, sizeof buf, "status 0x%08x", status);
    text = buf;
  }
  return support::Wrap("aac", support::Error(text));
}

support::Result<size_t> SpanSource::Read(std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), data_.size());
  // Skips the copy at zero length, when either pointer may be null; a used-up source keeps
  // answering 0.
  if (n > 0) std::memcpy(buf.data(), data_.data(), n);
  data_ = data_.subspan(n);
  return n;
}

// UserData points at Memory in the same object, and the library holds on to that address, so Impl
// lives on the heap, where moving its owner doesn't move it.
struct AacEncoder::Impl {
  VO_AUDIO_CODECAPI Api{};
  VO_MEM_OPERATOR Memory{};
  VO_CODEC_INIT_USERDATA UserData{};
  VO_HANDLE Handle = nullptr;
};

AacEncoder::AacEncoder(ByteSink& sink, std::unique_ptr<Impl> impl, size_t chunkSize)
    : sink_(sink),
      impl_(std::move(impl)),
      chunkSize_(chunkSize),
      chunk_(chunkSize),
      frame_(kFrameRoom) {}

AacEncoder::~AacEncoder() { (void)Close(); }

support::Result<std::unique_ptr<AacEncoder>> AacEncoder::Make(ByteSink& sink, int sampleRate,
                                                              int channels, int bitRate) {
  if (bitRate == 0) bitRate = kDefaultBitRate;
  if (channels < 1 || channels > 2) return support::Fail(AacStatusError(VO_ERR_AUDIO_UNSCHANNEL));
  auto impl = std::make_unique<Impl>();
  voGetAACEncAPI(&impl->Api);
  impl->Memory.Alloc = cmnMemAlloc;
  impl->Memory.Copy = cmnMemCopy;
  impl->Memory.Free = cmnMemFree;
  impl->Memory.Set = cmnMemSet;
  impl->Memory.Check = cmnMemCheck;
  impl->Memory.Compare = cmnMemCompare;
  impl->Memory.Move = cmnMemMove;
  impl->UserData.memflag = VO_IMF_USERMEMOPERATOR;
  impl->UserData.memData = &impl->Memory;
  if (VO_U32 st = impl->Api.Init(&impl->Handle, VO_AUDIO_CodingAAC, &impl->UserData);
      st != VO_ERR_NONE) {
    // No AacEncoder owns the instance yet, so nothing calls Uninit after a failed Init.
    impl->Handle = nullptr;
    return support::Fail(AacStatusError(st));
  }
  // From here on the encoder owns the instance and releases it on every path.
  const size_t chunk = kChunkBytesPerChannel * static_cast<size_t>(channels);
  std::unique_ptr<AacEncoder> enc(new AacEncoder(sink, std::move(impl), chunk));
  AACENC_PARAM params{};
  params.sampleRate = sampleRate;
  params.bitRate = bitRate;
  params.nChannels = static_cast<short>(channels);
  params.adtsUsed = 1;
  if (VO_U32 st = enc->impl_->Api.SetParam(enc->impl_->Handle, VO_PID_AAC_ENCPARAM, &params);
      st != VO_ERR_NONE) {
    return support::Fail(AacStatusError(st));
  }
  return enc;
}

support::Status AacEncoder::Encode(ByteSource& source) {
  if (!impl_) return support::Fail(AacStatusError(VO_ERR_WRONG_STATUS));
  for (;;) {
    auto n = source.Read(chunk_);
    if (!n) return support::Fail(n.error());
    VO_CODECBUFFER input{};
    input.Buffer = chunk_.data();  // never null: the library refuses a null buffer even when empty
    input.Length = static_cast<VO_U32>(*n);
    if (VO_U32 st = impl_->Api.SetInputData(impl_->Handle, &input); st != VO_ERR_NONE) {
      return support::Fail(AacStatusError(st));
    }
    // One chunk may complete no frame, so output is drained until the library asks for more input,
    // which is not an error here.
    for (;;) {
      VO_CODECBUFFER output{};
      output.Buffer = frame_.data();
      output.Length = static_cast<VO_U32>(frame_.size());
      VO_AUDIO_OUTPUTINFO info{};
      VO_U32 st = impl_->Api.GetOutputData(impl_->Handle, &output, &info);
      if (st == VO_ERR_INPUT_BUFFER_SMALL) break;
      if (st != VO_ERR_NONE) return support::Fail(AacStatusError(st));
      // Checked before first(), whose behaviour is undefined for a count beyond the vector's size.
      if (output.Length > frame_.size())
        return support::Fail(AacStatusError(VO_ERR_OUTPUT_BUFFER_SMALL));
      // The span views frame_, which the next pass overwrites, so a sink must copy what it keeps.
      ORV_RETURN_IF_ERROR(sink_.Append(std::span(frame_).first(output.Length)));
    }
    // A short read ends the call: 5000 mono bytes go in as 2048, 2048 and 904. An exact multiple
    // takes one more, empty, read.
    if (*n < chunkSize_) return {};
  }
}

support::Status AacEncoder::Close() {
  if (!impl_) return {};
  VO_U32 st = impl_->Api.Uninit(impl_->Handle);
  // Dropped before the status is looked at, so a failed Uninit is not tried again, and a later
  // Encode fails with "wrong status".
  impl_.reset();
  if (st != VO_ERR_NONE) return support::Fail(AacStatusError(st));
  return {};
}

}  // namespace reader::processor
