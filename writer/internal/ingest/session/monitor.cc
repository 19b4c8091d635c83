#include "writer/internal/ingest/session/monitor.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

namespace writer::ingest::session {
namespace {

using support::log::Err;
using support::log::LoggerPtr;
using support::log::Text;

// One packet's work: unpack, decode, log. The timer gives the packet's presentation time.
using Process =
    std::function<void(formats::PacketTimer&, const rtsp::Media&, const rtsp::RTPPacket&)>;

// The time the client gave a packet when it arrived: decoding runs later, elsewhere, and the
// client's timing state belongs to its receiving task.
class ArrivalTimer : public formats::PacketTimer {
 public:
  explicit ArrivalTimer(std::optional<int64_t> pts) : pts_(pts) {}
  std::optional<int64_t> PacketPTS(const rtsp::Media&, const rtsp::RTPPacket&) override {
    return pts_;
  }

 private:
  std::optional<int64_t> pts_;
};

// Packets decoded per turn of the decode pool, so that one busy camera does not hold a thread
// from the others.
constexpr int kDecodeBatch = 16;
// Drops are told at most this often, with their count.
constexpr auto kDropReport = std::chrono::seconds(1);

// Everything one monitored stream's packet handler uses. Without a loop only the handler touches
// it, on the client's receiving task of the one set-up media; on the loop the handler touches
// the timer and the backlog, and the decode strand everything else.
class rowMonitor : public Monitor {
 public:
  rowMonitor(rtsp::Client& c, LoggerPtr log, BacklogLimits limits, support::Clock* clock)
      : timer(c), log_(std::move(log)), clock_(clock), backlog_(limits) {}
  ~rowMonitor() override {
    if (strand_) strand_->Close();  // before what its tasks use goes
    if (dropped_ > 0) tellDropped(dropped_);
    if (h265) h265->Close();
    if (vp) vp->Close();
    if (av1) av1->Close();
  }

  // From here on packets wait in the backlog and process runs on pool.
  void Decouple(support::event::StrandPool& pool, Process process) {
    process_ = std::move(process);
    strand_.emplace(pool);
  }
  // On the receiving task, with the backlog in use.
  void Queue(const rtsp::Media& media, const rtsp::RTPPacket& pkt) {
    std::optional<int64_t> pts = timer.PacketPTS(media, pkt);
    bool post = false;
    {
      std::lock_guard lock(mu_);
      dropped_ += backlog_.Push(pkt, pts, clock_->Monotonic());
      post = !scheduled_;
      scheduled_ = true;
    }
    if (post) strand_->Post([this] { drain(); });
  }

  formats::ClientTimer timer;
  const rtsp::Media* media = nullptr;
  const rtsp::Format* format = nullptr;
  std::unique_ptr<rtp::Depacketizer> depacketizer;  // none for Opus
  std::optional<decode::H265Decoder> h265;
  std::optional<decode::VPDecoder> vp;
  std::optional<decode::AV1Decoder> av1;
  decode::JPEGDecoder jpeg;  // makes its handle on first use

 private:
  void drain() {
    for (int i = 0; i < kDecodeBatch; ++i) {
      std::optional<PacketBacklog::Entry> e;
      uint64_t tell = 0;
      {
        std::lock_guard lock(mu_);
        e = backlog_.Pop();
        if (!e) {
          scheduled_ = false;
          return;
        }
        // Told before the first packet after the gap, so the log shows where it was.
        auto now = clock_->Monotonic();
        if (dropped_ > 0 && (!told_ || now - lastTold_ >= kDropReport)) {
          tell = std::exchange(dropped_, 0);
          told_ = true;
          lastTold_ = now;
        }
      }
      if (tell > 0) tellDropped(tell);
      ArrivalTimer t(e->Pts);
      process_(t, *media, e->Packet);
    }
    strand_->Post([this] { drain(); });  // scheduled_ stays set: more may wait
  }
  void tellDropped(uint64_t n) {
    log_->Warn("decode backlog full, oldest packets dropped:",
               {Text("packets", std::to_string(n))});
  }

  LoggerPtr log_;
  support::Clock* clock_;
  Process process_;
  std::mutex mu_;  // guards the fields up to the blank line
  PacketBacklog backlog_;
  bool scheduled_ = false;  // a drain is posted or running
  uint64_t dropped_ = 0;    // not told yet
  bool told_ = false;
  support::Clock::MonoPoint lastTold_{};

  std::optional<support::event::Strand> strand_;  // last: closed and gone first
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
  if constexpr (requires { found->Format->CreateDepacketizer(); }) {
    auto made = found->Format->CreateDepacketizer();
    if (!made) return StepFailure{"create decoder error:", made.error()};
    m.depacketizer = std::move(*made);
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

// The pair's work for one packet, its result logged and dropped. The random-access flags stay
// false, so H.265 and AV1 decode only units that hold a random-access picture.
Process process(FormatPair pair, rowMonitor& m, LoggerPtr log) {
  using enum FormatPair;
  static constexpr std::string_view kImage = "decoded image:";
  static constexpr std::string_view kSamples = "decoded audio samples:";
  rowMonitor* s = &m;
  switch (pair) {
    case kAV1:
      return [s, log](formats::PacketTimer& timer, const rtsp::Media& media,
                      const rtsp::RTPPacket& pkt) {
        report(log, kImage,
               formats::ProcessAV1(timer, media, *s->depacketizer, pkt, *s->av1, false));
      };
    case kG711:
      return [s, log](formats::PacketTimer& timer, const rtsp::Media& media,
                      const rtsp::RTPPacket& pkt) {
        report(log, kSamples, formats::ProcessG711(timer, media, *s->depacketizer, pkt));
      };
    case kH265:
      return [s, log](formats::PacketTimer& timer, const rtsp::Media& media,
                      const rtsp::RTPPacket& pkt) {
        report(log, kImage,
               formats::ProcessH265RGBA(timer, media, *s->depacketizer, *s->h265, pkt, false));
      };
    case kLPCM:
      return [s, log](formats::PacketTimer& timer, const rtsp::Media& media,
                      const rtsp::RTPPacket& pkt) {
        report(log, kSamples, formats::ProcessLPCM(timer, media, *s->depacketizer, pkt));
      };
    case kMJPEG:
      return [s, log](formats::PacketTimer& timer, const rtsp::Media& media,
                      const rtsp::RTPPacket& pkt) {
        report(log, kImage,
               formats::ProcessMJPEGRGBA(timer, media, *s->depacketizer, s->jpeg, pkt));
      };
    case kAAC:
      return [s, log](formats::PacketTimer& timer, const rtsp::Media& media,
                      const rtsp::RTPPacket& pkt) {
        auto got = formats::ProcessAAC(timer, media, *s->depacketizer, pkt);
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
      return
          [log](formats::PacketTimer& timer, const rtsp::Media& media, const rtsp::RTPPacket& pkt) {
            report(log, "received OPUS packet:", formats::ProcessOPUS(timer, media, pkt));
          };
    case kVP8:
      return [s, log](formats::PacketTimer& timer, const rtsp::Media& media,
                      const rtsp::RTPPacket& pkt) {
        report(log, kImage, formats::ProcessVP8RGBA(timer, media, *s->depacketizer, *s->vp, pkt));
      };
    case kVP9:
      return [s, log](formats::PacketTimer& timer, const rtsp::Media& media,
                      const rtsp::RTPPacket& pkt) {
        report(log, kImage, formats::ProcessVP9RGBA(timer, media, *s->depacketizer, *s->vp, pkt));
      };
    case kH264:
      break;
  }
  return nullptr;
}

}  // namespace

size_t PacketBacklog::Push(const rtsp::RTPPacket& pkt, std::optional<int64_t> pts,
                           support::Clock::MonoPoint arrived) {
  Entry& e = entries_.emplace_back(Entry{pkt, pts, arrived, {}});
  // One copy of the whole packet when the spans lie in it, as the client gives them; a span
  // from elsewhere is copied after it.
  const std::span<const uint8_t> raw = pkt.Raw;
  auto inRaw = [&](std::span<const uint8_t> s) {
    std::less_equal<const uint8_t*> le;
    return s.empty() || (!raw.empty() && le(raw.data(), s.data()) &&
                         le(s.data() + s.size(), raw.data() + raw.size()));
  };
  size_t size = raw.size();
  for (auto s : {pkt.Payload, pkt.ExtensionData}) size += inRaw(s) ? 0 : s.size();
  e.Bytes.reserve(size);
  e.Bytes.assign(raw.begin(), raw.end());
  auto place = [&](std::span<const uint8_t> s) -> std::span<const uint8_t> {
    if (s.empty()) return {};
    if (inRaw(s)) return {e.Bytes.data() + (s.data() - raw.data()), s.size()};
    const size_t at = e.Bytes.size();
    e.Bytes.insert(e.Bytes.end(), s.begin(), s.end());  // within the reserve: nothing moves
    return {e.Bytes.data() + at, s.size()};
  };
  e.Packet.Payload = place(pkt.Payload);
  e.Packet.ExtensionData = place(pkt.ExtensionData);
  e.Packet.Raw = {e.Bytes.data(), raw.size()};
  bytes_ += cost(e);

  size_t dropped = 0;
  while (entries_.size() > 1 &&
         (bytes_ > limits_.Bytes || arrived - entries_.front().Arrived > limits_.Span)) {
    bytes_ -= cost(entries_.front());
    entries_.pop_front();
    ++dropped;
  }
  return dropped;
}

std::optional<PacketBacklog::Entry> PacketBacklog::Pop() {
  if (entries_.empty()) return std::nullopt;
  Entry e = std::move(entries_.front());  // the bytes move with their spans
  entries_.pop_front();
  bytes_ -= cost(e);
  return e;
}

support::Result<std::unique_ptr<Monitor>> StartMonitor(const MonitorContext& ctx) {
  auto m = std::make_unique<rowMonitor>(ctx.Client, ctx.CamLog, ctx.Backlog, ctx.Clock);
  auto fail = [&](std::string_view message, const support::Error& e, bool setup) {
    ctx.CamLog->Error(message, {Err(e)});
    return support::Fail(setup ? e.WithDetail(SetupFailed{}) : e);
  };
  if (auto f = depacketizer(ctx.Pair, ctx.Desc, *m)) return fail(f->Message, f->Error, false);
  if (auto f = frameDecoder(ctx.Pair, *m)) return fail(f->Message, f->Error, false);
  if (auto st = ctx.Client.Setup(ctx.Desc.BaseURL, *m->media); !st) {
    return fail("setup media error:", st.error(), true);
  }
  Process work = process(ctx.Pair, *m, ctx.CamLog);
  rowMonitor* s = m.get();
  rtsp::PacketHandler handler;
  if (ctx.Loop != nullptr) {
    // The handler runs on the loop all sessions share (the client's): it only times and copies.
    s->Decouple(*ctx.Decoders, std::move(work));
    handler = [s](const rtsp::Media& media, const rtsp::Format&, const rtsp::RTPPacket& pkt) {
      s->Queue(media, pkt);
    };
  } else {
    handler = [s, work = std::move(work)](const rtsp::Media& media, const rtsp::Format&,
                                          const rtsp::RTPPacket& pkt) {
      work(s->timer, media, pkt);
    };
  }
  if (auto st = ctx.Client.OnPacketRTP(*m->media, *m->format, std::move(handler)); !st) {
    return fail("setup media error:", st.error(), true);
  }
  return m;
}

}  // namespace writer::ingest::session
