#include "writer/internal/ingest/rtsp/monitor.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/rtp/depacketizer.h"
#include "writer/internal/ingest/decode/av1_decoder.h"
#include "writer/internal/ingest/decode/h265_decoder.h"
#include "writer/internal/ingest/decode/jpeg_decoder.h"
#include "writer/internal/ingest/decode/vp_decoder.h"
#include "writer/internal/ingest/formats/formats.h"
#include "writer/internal/ingest/formats/picture.h"
#include "writer/internal/ingest/formats/process.h"

namespace writer::ingest {
namespace {

using support::log::Err;
using support::log::LoggerPtr;
using support::log::Text;

// Everything one monitored stream's packet handler uses. Only the handler touches it, on the
// client's receiving task of the one set-up media.
class rowMonitor : public Monitor {
 public:
  explicit rowMonitor(rtsp::Client& c) : timer(c) {}
  ~rowMonitor() override {
    if (h265) h265->Close();
    if (vp) vp->Close();
    if (av1) av1->Close();
  }

  formats::ClientTimer timer;
  const rtsp::Media* media = nullptr;
  const rtsp::Format* format = nullptr;
  std::unique_ptr<rtp::Depacketizer> rtpDec;  // none for Opus
  std::optional<decode::H265Decoder> h265;
  std::optional<decode::VPDecoder> vp;
  std::optional<decode::AV1Decoder> av1;
  decode::JPEGDecoder jpeg;  // makes its handle on first use
};

struct StepFailure {
  std::string_view Message;
  support::Error Error;
};

// Takes the pair's format and media, and the depacketiser that format makes.
template <typename F>
std::optional<StepFailure> choose(support::Result<formats::Found<F>> found, rowMonitor& m) {
  if (!found) return StepFailure{"create decoder error:", found.error()};
  m.media = found->Media;
  m.format = found->Format;
  if constexpr (requires { found->Format->CreateDecoder(); }) {
    auto dec = found->Format->CreateDecoder();
    if (!dec) return StepFailure{"create decoder error:", dec.error()};
    m.rtpDec = std::move(*dec);
  }
  return std::nullopt;
}

std::optional<StepFailure> depacketizer(FormatPair pair, const rtsp::Description& desc,
                                        rowMonitor& m) {
  using enum FormatPair;
  switch (pair) {
    case kAV1:
      return choose(formats::FindAV1Format(desc), m);
    case kG711:
      return choose(formats::FindG711Format(desc), m);
    case kH265:
      return choose(formats::FindH265Format(desc), m);
    case kLPCM:
      return choose(formats::FindLPCMFormat(desc), m);
    case kMJPEG:
      return choose(formats::FindMJPEGFormat(desc), m);
    case kAAC:
      return choose(formats::FindAACFormat(desc), m);
    case kOPUS:
      return choose(formats::FindOPUSFormat(desc), m);
    case kVP8:
      return choose(formats::FindVP8Format(desc), m);
    case kVP9:
      return choose(formats::FindVP9Format(desc), m);
    case kH264:
      break;
  }
  return StepFailure{"create decoder error:", support::Error("format pair is not monitored")};
}

// The frame decoder of the video pairs, opened; H.265's is primed with the format's parameter
// sets so that it knows the stream before the first random-access picture.
std::optional<StepFailure> frameDecoder(FormatPair pair, rowMonitor& m) {
  using enum FormatPair;
  support::Status st;
  switch (pair) {
    case kAV1:
      st = m.av1.emplace().Initialize();
      break;
    case kH265:
      st = m.h265.emplace().Initialize();
      break;
    case kVP8:
      st = m.vp.emplace(decode::VPCodec::kVP8).Initialize();
      break;
    case kVP9:
      st = m.vp.emplace(decode::VPCodec::kVP9).Initialize();
      break;
    case kG711:
    case kH264:
    case kLPCM:
    case kMJPEG:  // its decoder opens on first use
    case kAAC:
    case kOPUS:
      return std::nullopt;
  }
  if (!st) return StepFailure{"init decoder error:", st.error()};
  if (pair == kH265) {
    const auto& f = static_cast<const rtsp::FormatH265&>(*m.format);
    for (const auto* ps : {&f.VPS, &f.SPS, &f.PPS}) {
      if (ps->empty()) continue;
      const std::vector<std::vector<uint8_t>> one = {*ps};
      (void)m.h265->Decode(one);  // a parameter set alone gives no picture
    }
  }
  return std::nullopt;
}

template <typename T>
void report(const LoggerPtr& log, std::string_view message,
            const support::Result<formats::Timed<T>>& got) {
  if (!got) {
    log->Warn("process packet error:", {Err(got.error())});
    return;
  }
  log->Info(message, {Text("PTS", std::to_string(got->Pts))});
}

// The pair's packet handler: one call per packet, its result logged and dropped. The random-access
// flags stay false, so H.265 and AV1 decode only units that hold a random-access picture.
rtsp::PacketHandler handler(FormatPair pair, rowMonitor& m, LoggerPtr log) {
  using enum FormatPair;
  static constexpr std::string_view kImage = "decoded image:";
  static constexpr std::string_view kSamples = "decoded audio samples:";
  rowMonitor* s = &m;
  switch (pair) {
    case kAV1:
      return [s, log](const rtsp::Media& media, const rtsp::Format&, const rtsp::RTPPacket& pkt) {
        report(log, kImage, formats::ProcessAV1(s->timer, media, *s->rtpDec, pkt, *s->av1, false));
      };
    case kG711:
      return [s, log](const rtsp::Media& media, const rtsp::Format&, const rtsp::RTPPacket& pkt) {
        report(log, kSamples, formats::ProcessG711(s->timer, media, *s->rtpDec, pkt));
      };
    case kH265:
      return [s, log](const rtsp::Media& media, const rtsp::Format&, const rtsp::RTPPacket& pkt) {
        report(log, kImage,
               formats::ProcessH265RGBA(s->timer, media, *s->rtpDec, *s->h265, pkt, false));
      };
    case kLPCM:
      return [s, log](const rtsp::Media& media, const rtsp::Format&, const rtsp::RTPPacket& pkt) {
        report(log, kSamples, formats::ProcessLPCM(s->timer, media, *s->rtpDec, pkt));
      };
    case kMJPEG:
      return [s, log](const rtsp::Media& media, const rtsp::Format&, const rtsp::RTPPacket& pkt) {
        report(log, kImage, formats::ProcessMJPEGRGBA(s->timer, media, *s->rtpDec, s->jpeg, pkt));
      };
    case kAAC:
      return [s, log](const rtsp::Media& media, const rtsp::Format&, const rtsp::RTPPacket& pkt) {
        auto got = formats::ProcessAAC(s->timer, media, *s->rtpDec, pkt);
        if (!got) {
          log->Warn("process packet error:", {Err(got.error())});
          return;
        }
        if (!got->Value) return;
        for (size_t i = 0; i < got->Value->size(); ++i) {
          log->Info("received access unit:", {Text("PTS", std::to_string(got->Pts))});
        }
      };
    case kOPUS:
      return [s, log](const rtsp::Media& media, const rtsp::Format&, const rtsp::RTPPacket& pkt) {
        report(log, "received OPUS packet:", formats::ProcessOPUS(s->timer, media, pkt));
      };
    case kVP8:
      return [s, log](const rtsp::Media& media, const rtsp::Format&, const rtsp::RTPPacket& pkt) {
        report(log, kImage, formats::ProcessVP8RGBA(s->timer, media, *s->rtpDec, *s->vp, pkt));
      };
    case kVP9:
      return [s, log](const rtsp::Media& media, const rtsp::Format&, const rtsp::RTPPacket& pkt) {
        report(log, kImage, formats::ProcessVP9RGBA(s->timer, media, *s->rtpDec, *s->vp, pkt));
      };
    case kH264:
      break;
  }
  return nullptr;
}

}  // namespace

std::expected<std::unique_ptr<Monitor>, MonitorFailure> StartMonitor(const MonitorContext& ctx) {
  auto m = std::make_unique<rowMonitor>(ctx.Client);
  auto fail = [&](std::string_view message, const support::Error& e, bool setup) {
    ctx.CamLog->Error(message, {Err(e)});
    return std::unexpected(MonitorFailure{e, setup});
  };
  if (auto f = depacketizer(ctx.Pair, ctx.Desc, *m)) return fail(f->Message, f->Error, false);
  if (auto f = frameDecoder(ctx.Pair, *m)) return fail(f->Message, f->Error, false);
  if (auto st = ctx.Client.Setup(ctx.Desc.BaseURL, *m->media); !st) {
    return fail("setup media error:", st.error(), true);
  }
  if (auto st = ctx.Client.OnPacketRTP(*m->media, *m->format, handler(ctx.Pair, *m, ctx.CamLog));
      !st) {
    return fail("setup media error:", st.error(), true);
  }
  return m;
}

}  // namespace writer::ingest
