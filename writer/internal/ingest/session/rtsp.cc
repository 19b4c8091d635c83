#include "writer/internal/ingest/session/rtsp.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "camcore/core/log/log.h"
#include "camcore/proto/common/timestamp.h"
#include "camcore/proto/common/types.h"
#include "media/rtp/factory.h"
#include "support/files.h"
#include "support/log/line_logger.h"
#include "support/log/mask.h"
#include "writer/internal/config/config.h"
#include "writer/internal/ingest/decode/aac_encoder.h"
#include "writer/internal/ingest/decode/audio_decoder.h"
#include "writer/internal/ingest/formats/audio.h"
#include "writer/internal/ingest/formats/formats.h"
#include "writer/internal/ingest/formats/process.h"
#include "writer/internal/ingest/session/format_pair.h"
#include "writer/internal/ingest/session/monitor.h"
#include "writer/internal/ingest/session/operator.h"
#include "writer/internal/ingest/session/recorder.h"
#include "writer/internal/log/log.h"
#include "writer/internal/metrics/camera_stats.h"
#include "writer/internal/metrics/metrics.h"
#include "writer/pkg/storage/file_manager.h"

namespace writer::ingest::session {
namespace {

using support::log::Err;
using support::log::LoggerPtr;
using support::log::MaskPasswords;
using support::log::Text;

constexpr std::string_view kDimensions = "a=x-dimensions:";

// The per-camera logs of one chain of attempts that has not had a description yet: an attempt
// under a camera name seen before writes into that attempt's log instead of a new file.
class Chain {
 public:
  LoggerPtr LogFor(const std::string& dataDir, const std::string& cameraName,
                   support::Clock& clock) {
    if (auto it = logs_.find(cameraName); it != logs_.end()) return it->second;
    auto log = camcore::log::CamLogging(fmt::format("{}/{}/writer-cam_{}.log", dataDir, cameraName,
                                                    camcore::common::TimestampText(clock.Now())),
                                        clock, support::SplitPath(dataDir).Dir);
    logs_[cameraName] = log;
    return log;
  }
  void Described() { logs_.clear(); }

 private:
  std::map<std::string, LoggerPtr> logs_;
};

// How one attempt ended.
struct Attempt {
  bool DescribeFailed = false;
  std::optional<support::Error> DescribeError;
  bool Answered = false;  // the server answered DESCRIBE with an error status
  support::Status Result;
  LoggerPtr CamLog;
};

void StartRestart(Runtime& rt, const CameraPtr& camera, int period, std::string link,
                  int64_t number, support::Clock::Duration delay) {
  if (camera->Stopping()) return;
  metrics::Camera(camera->Camera.NameAt(link))->Restarted();
  camera->Hold();  // until the new chain holds it, or the camera stopped meanwhile
  rt.Spawn(number, delay, [&rt, camera, period, link = std::move(link), number] {
    if (!camera->Stopping()) {
      startRTSP(rt, camera, period, link, number, [link](support::Status st) {
        if (!st) reportSessionError(link, st.error(), *log::Log);
      });
    }
    camera->Let();
  });
}

// The data directory below the storage root, made when missing; a symbolic link planted in its
// place is refused (the root itself may be one).
std::string DataDir(const Runtime& rt) {
  std::string path = rt.DataDir();
  if (auto st = storage::MkdirAll(rt.Root()); !st) {
    log::Log->Error("Can't create directory:", {Err(st.error())});
  } else if (auto dir = support::OpenDirBeneath(rt.Root(), "data", true); !dir) {
    log::Log->Error("Can't create directory:", {Err(dir.error())});
  }
  return path;
}

// What the lookups found in a description.
struct FoundFormats {
  std::string Video, Audio;  // the labels of the last find of each kind, or empty
  const rtsp::FormatH264* H264 = nullptr;
  const rtsp::Media* H264Media = nullptr;
  const rtsp::FormatH265* H265 = nullptr;
  const rtsp::Media* H265Media = nullptr;
};

// The ten lookups, in this order: a later find of the same kind wins.
FoundFormats LookUpFormats(const rtsp::Description& desc, const LoggerPtr& camLog) {
  FoundFormats f;
  // By reference: most finds are only logged here, and a discarded copy would be a dropped result.
  auto lookup = [&](std::string_view name, std::string_view label, bool video,
                    const auto& result) -> const auto& {
    if (result) {
      camLog->Info(fmt::format("{} format found", label));
      (video ? f.Video : f.Audio) = std::string(label);
    } else {
      camLog->Info(fmt::format("func {}:", name), {Err(result.error())});
    }
    return result;
  };
  lookup("FindAV1Format", "AV1", true, formats::FindAV1Format(desc));
  lookup("FindG711Format", "G711", false, formats::FindG711Format(desc));
  if (auto found = lookup("FindH264Format", "H264", true, formats::FindH264Format(desc))) {
    f.H264 = found->Format;
    f.H264Media = found->Media;
  }
  lookup("FindAACFormat", "AAC", false, formats::FindAACFormat(desc));
  if (auto found = lookup("FindH265Format", "H265", true, formats::FindH265Format(desc))) {
    f.H265 = found->Format;
    f.H265Media = found->Media;
  }
  lookup("FindLPCMFormat", "LPCM", false, formats::FindLPCMFormat(desc));
  lookup("FindMJPEGFormat", "MJPEG", true, formats::FindMJPEGFormat(desc));
  lookup("FindOPUSFormat", "OPUS", false, formats::FindOPUSFormat(desc));
  lookup("FindVP8Format", "VP8", true, formats::FindVP8Format(desc));
  lookup("FindVP9Format", "VP9", true, formats::FindVP9Format(desc));
  return f;
}

// One attempt, step by step. Each step returns false when the attempt ends there, with the
// attempt's outcome already set. Resources are given back in this order on every way out:
// client, recording, gauge. The blocking steps run on the control workers, one at a time; the
// waits between them are the chain's.
class Session {
 public:
  Session(Runtime& rt, const CameraPtr& camera, int period, const std::string& link, int64_t number,
          Chain& chain)
      : rt_(rt), camera_(camera), period_(period), link_(link), number_(number), chain_(chain) {}
  // Every way out of the attempt passes here before any member is released.
  ~Session() {
    camera_->SetCancel(nullptr);
    CloseClient();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Up to the file name and the formats; false when the attempt ends here. Recording starts at
  // once after it, from the first access unit.
  bool Prepare();
  // At the boundary: SETUP and PLAY; once playing, the client's end goes to ended.
  bool Play(std::function<void(const support::Error&)> ended);
  // The client has ended: logs it, gives back the client and the recording, starts the restart.
  void End(const support::Error& ended);
  Attempt& Outcome() { return a_; }

 private:
  bool Describe(const rtsp::URL& url);
  bool MakeFileName();
  bool Start(FormatPair pair, const FoundFormats& found);
  bool StartRecording(const FoundFormats& found);
  bool StartMonitoring(FormatPair pair);
  void OpenAudio(const FoundFormats& found);
  void RecordAudio(const rtsp::RTPPacket& pkt);
  bool AudioAsked() const { return camera_->Camera.Audio; }
  void WatchLoss();
  void MoveToTCP(uint64_t expected, uint64_t lost);

  bool Fail(std::string_view message, const support::Error& e) {
    camLog_->Error(message, {Err(e)});
    a_.Result = support::Fail(e);
    return false;
  }
  // The client first: once it is closed no handler runs, and only then is what the handlers use
  // given back (the recording stops here; the rest goes with the session).
  void CloseClient() {
    client_.Close();
    if (recorder_) recorder_->Close();
  }
  // A camera that answers DESCRIBE but can't stream yet is tried again like one that played.
  bool Restart() {
    CloseClient();
    StartRestart(rt_, camera_, period_, link_, fileName_->Number + 1,
                 camera_->Waits.Failed(rt_.Settings.Backoff));
    return false;
  }
  bool Retry(std::string_view message, const support::Error& e) {
    Fail(message, e);
    return Restart();
  }

  struct Gauge {
    Gauge() { metrics::ActiveCameras.Add(1); }
    ~Gauge() { metrics::ActiveCameras.Sub(1); }
  } gauge_;
  Runtime& rt_;
  const CameraPtr& camera_;
  int period_;
  const std::string& link_;
  int64_t number_;
  Chain& chain_;
  Attempt a_;
  std::string dataDir_ = DataDir(rt_);
  std::string cutURI_ = camera_->Camera.NameAt(link_);
  struct Up {
    explicit Up(std::shared_ptr<metrics::CameraStats> s) : Stats(std::move(s)) {
      Stats->SessionUp(true);
    }
    ~Up() { Stats->SessionUp(false); }
    std::shared_ptr<metrics::CameraStats> Stats;
  } up_{metrics::Camera(cutURI_)};
  LoggerPtr camLog_;
  support::Clock::MonoPoint playedAt_{};
  std::optional<camcore::common::FileName> fileName_;
  FoundFormats found_;  // points into described_
  std::optional<FormatPair> pair_;

  // Declared before the client: the description outlives it, and what the handlers use is
  // given back after the client has stopped calling them.
  std::optional<rtsp::DescribeResult> described_;
  std::unique_ptr<Monitor> monitor_;
  std::optional<Recorder> recorder_;
  std::unique_ptr<rtp::Depacketizer> h264Depacketizer_;
  std::optional<formats::AudioInput> audio_;  // when the camera's audio is recorded
  std::string audioLabel_;
  bool audioWaitSaid_ = false;  // these two on the receiving task
  bool audioSaid_ = false;
  rtsp::Client client_{[this] {
    rtsp::ClientSettings settings = rt_.Settings.Client;
    settings.UserAgent = "ORV";
    // The handlers of recordings and monitors only queue what they get, so they may run on the
    // loop all sessions share; the connection is read there from the start, so that neither a
    // silent server nor the wait for the boundary holds a thread of the client's.
    settings.Loop = &rt_.Loop();
    settings.Workers = &rt_.Duties();
    using enum config::CameraTransport;
    if (camera_->Camera.Transport == kTCP || camera_->MovedToTCP) {
      settings.Transport = rtsp::Transport::TCP;
    } else if (camera_->Camera.Transport == kUDP) {
      settings.Transport = rtsp::Transport::UDP;
    }
    return settings;
  }()};
  formats::ClientTimer timer_{client_};

  // The loss of a UDP session of transport auto, looked at once a window from the handler.
  std::mutex lossMu_;  // guards the three below
  bool watchLoss_ = false;
  support::Clock::MonoPoint nextLossLook_{};
  rtsp::ReceptionStats lossBase_;
};

bool Session::Prepare() {
  camLog_ = chain_.LogFor(dataDir_, cutURI_, rt_.Clock());
  a_.CamLog = camLog_;
  auto url = rtsp::ParseURL(link_);
  if (!url) return Fail("parse URL error:", url.error());
  if (auto st = client_.Start(url->Scheme, url->HostPort()); !st) {
    return Fail("connect to the server error:", st.error());
  }
  if (!Describe(*url) || !MakeFileName()) return false;
  found_ = LookUpFormats(described_->Desc, camLog_);
  // A camera that offers H.264 and H.265 records its H.264: every player plays it.
  pair_ = ChooseFormatPair(found_.H264 ? "H264" : found_.Video, found_.Audio);
  return pair_.has_value();
}

bool Session::Describe(const rtsp::URL& url) {
  auto d = client_.Describe(url);
  if (!d || d->Desc.Medias.empty()) {
    a_.DescribeFailed = true;
    if (!d) {
      a_.DescribeError = d.error();
      a_.Answered = rtsp::StatusCodeOf(d.error()) != 0;
      camLog_->Error("medias not found for camera:", {Err(d.error())});
    } else {
      camLog_->Error("medias not found for camera:");
    }
    support::log::Println("medias not found for camera: ", cutURI_);
    return false;
  }
  chain_.Described();
  described_ = std::move(*d);
  return true;
}

bool Session::MakeFileName() {
  std::string resolution = findResolution(described_->Raw.Body);
  auto fileName =
      storage::CreateFileName(dataDir_, {resolution}, cutURI_, period_, number_, rt_.Clock());
  if (!fileName) return Fail("mkdirall error: %w", fileName.error());
  auto failed = [&](const support::Error& e) {
    // Storage that can't be made now (a disk mounted late, read-only for a while) may be there
    // at the next attempt: tried again after the camera's wait, said once per run of failures.
    up_.Stats->StartFailed();
    if (camera_->FirstOfRun(e.Text())) {
      camLog_->Error("mkdirall error: %w", {Err(e)});
      log::Log->Error("mkdirall error: %w", {Text("camera:", cutURI_), Err(e)});
    }
    CloseClient();
    StartRestart(rt_, camera_, period_, link_, number_ + 1,
                 camera_->Waits.Failed(rt_.Settings.Backoff));
    return false;
  };
  fileName_ = std::move(*fileName);
  // Numbers keep growing across runs of the writer: never reuse one already in the directory.
  if (int64_t highest = storage::HighestFileNumber(fileName_->Path); highest >= 0) {
    fileName_->Number = std::max(number_, highest + 1);
  }
  if (auto st = storage::MakeResolutionDir(fileName_->Path); !st) return failed(st.error());
  return true;
}

bool Session::Start(FormatPair pair, const FoundFormats& found) {
  using enum FormatPair;
  switch (pair) {
    case kH264:
    case kH265:
      return StartRecording(found);
    case kAV1:
    case kG711:
    case kLPCM:
    case kMJPEG:
    case kAAC:
    case kOPUS:
    case kVP8:
    case kVP9:
      return StartMonitoring(pair);
  }
  return false;
}

bool Session::StartRecording(const FoundFormats& found) {
  OpenAudio(found);
  // H.265 only when the camera offers no H.264.
  const bool h265 = !found.H264;
  rtp::DepacketizerConfig cfg;
  cfg.Kind = rtp::CodecKind::kH264;
  if (!h265) {
    cfg.H264.PacketizationMode = found.H264->PacketizationMode;
    // The announced parameter sets let a slice cut short by loss be kept from the first picture.
    for (const auto* set : {&found.H264->SPS, &found.H264->PPS}) {
      if (!set->empty()) cfg.H264.ParameterSets.push_back(*set);
    }
  }
  auto made = h265 ? found.H265->CreateDepacketizer() : rtp::CreateDepacketizer(cfg);
  if (!made) return Fail("create decoder error:", made.error());
  h264Depacketizer_ = std::move(*made);
  const rtsp::Description& desc = described_->Desc;
  if (auto st = client_.SetupAll(desc.BaseURL, desc.Medias); !st) {
    return Retry("setup media error:", st.error());
  }
  RecorderConfig rc;
  rc.CameraName = cutURI_;
  rc.Period = period_;
  rc.FileName = &*fileName_;
  rc.CamLog = camLog_;
  rc.MainLog = log::Log;
  rc.Clock = &rt_.Clock();
  if (h265) {
    rc.H265 = true;
    rc.Vps = found.H265->VPS;
    rc.Sps = found.H265->SPS;
    rc.Pps = found.H265->PPS;
  } else {
    rc.Sps = found.H264->SPS;
    rc.Pps = found.H264->PPS;
  }
  rc.Queue = &rt_.Disk();
  rc.Loop = &rt_.Loop();
  rc.Breaks = &rt_.Breaks();
  // Path ends in the resolution's directory: the live view takes the storage tree's names.
  live::HubConfig live{cutURI_, std::filesystem::path(fileName_->Path).filename().string(), rc.Sps,
                       rc.Pps, up_.Stats};
  if (audio_) {
    // Players take AAC where they take no G.711: the live view gets the recorded sound so.
    if (auto enc = decode::AacEncoder::Make()) {
      rc.LiveAudio = std::move(*enc);
      live.AacConfig = rc.LiveAudio->Config();
      live.AudioRate = decode::kRecordedRate;
    } else {
      camLog_->Warn("live view without sound:", {Err(enc.error())});
    }
  }
  rc.Live = rt_.Live().Open(std::move(live));
  recorder_.emplace(std::move(rc));
  if (auto st = recorder_->Open(); !st) {
    a_.Result = support::Fail(st.error());
    up_.Stats->StartFailed();
    return Restart();
  }
  const rtsp::CodecKind kind = h265 ? rtsp::CodecKind::H265 : rtsp::CodecKind::H264;
  auto handler = [this, media = h265 ? found.H265Media : found.H264Media, kind](
                     const rtsp::Media& m, const rtsp::Format& format, const rtsp::RTPPacket& pkt) {
    if (audio_ && &m == audio_->Media && format.Kind == audio_->Format->Kind) {
      RecordAudio(pkt);
      return;
    }
    // Only the stream the lookup chose: a second video media would mix two pictures' fragments.
    if (&m != media || format.Kind != kind) return;
    WatchLoss();
    auto got = formats::ProcessH264(timer_, *media, *h264Depacketizer_, pkt);
    if (!got) {
      camLog_->Warn("process packet error:", {Err(got.error())});
      return;
    }
    if (got->Value) recorder_->Write(got->Pts, std::move(*got->Value));
  };
  if (auto st = client_.OnPacketRTPAny(handler); !st) {
    return Retry("setup media error:", st.error());
  }
  return true;
}

void Session::OpenAudio(const FoundFormats& found) {
  if (found.Audio.empty()) {
    camLog_->Info("no audio format found");
    return;
  }
  if (!AudioAsked()) {
    camLog_->Info("audio not recorded:", {Text("format", found.Audio)});
    return;
  }
  auto in = formats::OpenAudio(found.Audio, described_->Desc);
  if (!in) {
    camLog_->Warn("audio not recorded:", {Text("format", found.Audio), Err(in.error())});
    return;
  }
  audio_ = std::move(*in);
  audioLabel_ = found.Audio;
}

void Session::RecordAudio(const rtsp::RTPPacket& pkt) {
  auto got = formats::ProcessAudio(timer_, *audio_, pkt);
  if (!got) {
    // Before the video's first packet audio has no place on its time line yet.
    if (!got.error().Is(formats::ErrWaitingForTimestamp())) {
      camLog_->Warn("process audio packet error:", {Err(got.error())});
    } else if (!std::exchange(audioWaitSaid_, true)) {
      camLog_->Info("audio waiting for the video's time line:", {Text("format", audioLabel_)});
    }
    return;
  }
  // Said once the audio is being stored, not when it was merely asked for.
  if (!std::exchange(audioSaid_, true)) {
    camLog_->Info("audio recorded:", {Text("format", audioLabel_)});
  }
  // A record holds one packet's samples, or at most 100 ms of them.
  constexpr size_t kMaxRecord = decode::kRecordedRate / 10;
  std::span<const int16_t> samples = *got->Value;
  for (int64_t pts = got->Pts; !samples.empty();) {
    const size_t n = std::min(samples.size(), kMaxRecord);
    recorder_->WriteAudio(pts, samples.first(n));
    samples = samples.subspan(n);
    pts += static_cast<int64_t>(n);
  }
}

bool Session::StartMonitoring(FormatPair pair) {
  MonitorContext ctx{pair, client_, described_->Desc, camLog_, &rt_.Loop(), &rt_.Strands()};
  ctx.Clock = &rt_.Clock();
  auto started = StartMonitor(ctx);
  if (!started) {
    a_.Result = support::Fail(started.error());
    return started.error().Find<SetupFailed>() != nullptr ? Restart() : false;
  }
  monitor_ = std::move(*started);
  return true;
}

bool Session::Play(std::function<void(const support::Error&)> ended) {
  camLog_->Info("start recording");
  if (!Start(*pair_, found_)) return false;
  // The observer sees only what is sent once the stream plays.
  auto playing = std::make_shared<std::atomic<bool>>(false);
  client_.OnRequest([camLog = camLog_, playing](std::string_view method, std::string_view text) {
    if (!playing->load()) return;
    // These are the writer's own requests: said as such, keep-alives without alarm.
    std::string request = MaskPasswords(text);
    if (method == "GET_PARAMETER" || method == "OPTIONS") {
      camLog->Info("keep-alive sent:", {Text("request", request)});
    } else {
      camLog->Info("request sent:", {Text("request", request)});
    }
  });
  {
    std::lock_guard lock(lossMu_);
    watchLoss_ = recorder_ && camera_->Camera.Transport == config::CameraTransport::kAuto;
    nextLossLook_ = rt_.Clock().Monotonic() + rt_.Settings.LossWindow;
  }
  if (auto st = client_.Play(); !st) {
    Retry("sending PLAY request error:", st.error());
    return false;
  }
  playing->store(true);
  playedAt_ = rt_.Clock().Monotonic();
  camera_->Played();
  if (recorder_) recorder_->StartTicker();
  // A stop closes the client; its end then takes the usual way out, the files closed. Set
  // before OnEnd: from there on the session may be gone at any moment.
  camera_->SetCancel([this] { client_.Close(); });
  client_.OnEnd(std::move(ended));
  return true;
}

void Session::End(const support::Error& ended) {
  camLog_->Error("c.Wait() error:", {Err(ended)});
  log::Log->Error("c.Wait() error for camera:", {Text("camera:", MaskPasswords(link_)),
                                                 Text("error", MaskPasswords(ended.Text()))});
  CloseClient();  // the number is final once the rotation has stopped
  // At once, unless the camera keeps failing: a session that played long resets the waits.
  auto played = rt_.Clock().Monotonic() - playedAt_;
  StartRestart(rt_, camera_, period_, link_, fileName_->Number + 1,
               camera_->Waits.Ended(played, rt_.Settings.Backoff));
}

void Session::WatchLoss() {
  std::unique_lock lock(lossMu_, std::try_to_lock);  // another media's task is looking already
  if (!lock) return;
  auto now = rt_.Clock().Monotonic();
  if (now < nextLossLook_) return;
  nextLossLook_ = now + rt_.Settings.LossWindow;
  const bool udp = client_.CurrentTransport() == rtsp::Transport::UDP;
  rtsp::ReceptionStats seen = client_.Reception();
  if (seen.Expected < lossBase_.Expected || seen.Lost < lossBase_.Lost) lossBase_ = {};
  uint64_t expected = seen.Expected - lossBase_.Expected;
  uint64_t lost = seen.Lost - lossBase_.Lost;
  lossBase_ = seen;
  up_.Stats->Transport(!udp);
  up_.Stats->PacketsLost(lost);
  if (!watchLoss_) return;
  if (!udp) {
    watchLoss_ = false;  // the client moved by itself
    return;
  }
  if (expected == 0 || static_cast<double>(lost) <= kMaxUDPLoss * static_cast<double>(expected)) {
    return;
  }
  watchLoss_ = false;
  // Within the window that saw the loss, not at the next boundary; the current file ends at the
  // move, so that no file has a hole in its middle.
  recorder_->BreakNow([this, expected, lost] { MoveToTCP(expected, lost); });
}

// Runs on the recorder's break workers; the session closes the client before the recorder, so
// the client is still there.
void Session::MoveToTCP(uint64_t expected, uint64_t lost) {
  camera_->MovedToTCP = true;  // for this session's successors too
  camLog_->Warn(
      "packet loss over UDP, moving to TCP:",
      {Text("loss",
            fmt::format("{:.2f}% ({} of {} packets in {})",
                        100.0 * static_cast<double>(lost) / static_cast<double>(expected), lost,
                        expected, support::FormatDuration(rt_.Settings.LossWindow)))});
  if (auto st = client_.SwitchToTCP(); !st) {
    camLog_->Error("switching to TCP error:", {Err(st.error())});
  }
}

// The chain of attempts of one camera: the address fallback after a failed DESCRIBE, each
// attempt's steps and the waits between them. The step pending owns the chain: a work item of
// the control workers, a wait, or the playing client's end.
class SessionChain : public std::enable_shared_from_this<SessionChain> {
 public:
  SessionChain(Runtime& rt, const CameraPtr& camera, int period, const std::string& link,
               int64_t number, std::function<void(support::Status)> done)
      : rt_(rt),
        camera_(camera),
        period_(period),
        done_(std::move(done)),
        current_(link),
        number_(number) {
    camera_->Hold();
  }
  ~SessionChain() { camera_->Let(); }

  void Begin() {
    rt_.Workers().Post([self = shared_from_this()] { self->attempt(); }, kFirstAttempts);
  }

 private:
  // Runs step on the control workers' lane after d.
  void later(support::Clock::Duration d, void (SessionChain::*step)(), size_t lane) {
    rt_.Wait(d, [self = shared_from_this(), step, lane]() mutable {
      Runtime& rt = self->rt_;
      rt.Workers().Post([self = std::move(self), step] { (self.get()->*step)(); }, lane);
    });
  }

  void attempt() {
    if (camera_->Stopping()) return finish(support::Status{});
    session_ = std::make_unique<Session>(rt_, camera_, period_, current_, number_, chain_);
    if (!session_->Prepare()) return attemptOver();
    rt_.Workers().Post([self = shared_from_this()] { self->play(); }, kAnswered);
  }

  void play() {
    if (camera_->Stopping()) {
      session_.reset();
      return finish(support::Status{});
    }
    auto ended = [self = shared_from_this()](const support::Error& e) mutable {
      Runtime& rt = self->rt_;
      rt.Workers().Post([self = std::move(self), e] { self->ended(e); }, kAnswered);
    };
    if (!session_->Play(std::move(ended))) attemptOver();
  }

  void ended(const support::Error& e) {
    session_->End(e);
    later(rt_.Settings.EndPause, &SessionChain::attemptOver, kAnswered);
  }

  void attemptOver() {
    // The attempt's log is let go before the caller hears of the end.
    if (auto end = next()) finish(std::move(*end));
  }

  // Starts the next attempt, or says how the chain ends.
  std::optional<support::Status> next() {
    Attempt a = std::move(session_->Outcome());
    session_.reset();
    if (fellBack_ && !a.Result) {
      fellBack_->CamLog->Error("changeDomain rtsp error:", {Err(a.Result.error())});
      log::Log->Error("changeDomain rtsp error:",
                      {Text("error", MaskPasswords(a.Result.error().Text()))});
      support::log::Println("changeDomain rtsp error for camera: ", MaskPasswords(fellBackLink_));
      return support::Status{};
    }
    if (!a.DescribeFailed) return fellBack_ ? support::Status{} : a.Result;
    if (!a.DescribeError) return support::Status{};  // an empty answer: nothing to try again
    // The address is swapped only when the server answered; an unreachable camera is tried
    // again as it is.
    const config::Camera& c = camera_->Camera;
    std::string next = !a.Answered ? current_ : current_ == c.Address ? c.Alternative : c.Address;
    auto pause = camera_->Waits.Failed(rt_.Settings.Backoff);
    fellBackLink_ = current_;
    fellBack_ = std::move(a);
    current_ = std::move(next);
    number_ = number_ + 1;
    later(pause, &SessionChain::attempt, kRetries);
    return std::nullopt;
  }

  void finish(support::Status st) {
    fellBack_.reset();
    chain_ = {};
    std::exchange(done_, nullptr)(std::move(st));
  }

  Runtime& rt_;
  const CameraPtr camera_;
  const int period_;
  std::function<void(support::Status)> done_;
  Chain chain_;
  std::string current_;  // the address of the attempt; the session refers to it
  int64_t number_;
  std::optional<Attempt> fellBack_;  // the attempt the current one falls back from
  std::string fellBackLink_;
  std::unique_ptr<Session> session_;  // of the attempt under way
};

}  // namespace

void CameraState::Stop(std::function<void()> stopped) {
  std::unique_lock lock(stopMu_);
  if (stopping_.exchange(true)) return;
  if (holders_ == 0) {
    lock.unlock();
    if (stopped) stopped();
    return;
  }
  stopped_ = std::move(stopped);
  if (cancel_) cancel_();
}

void CameraState::SetCancel(std::function<void()> cancel) {
  std::lock_guard lock(stopMu_);
  if (cancel && stopping_) {
    cancel();  // stopped between the session's last look and now
    return;
  }
  cancel_ = std::move(cancel);
}

void CameraState::Hold() {
  std::lock_guard lock(stopMu_);
  ++holders_;
}

void CameraState::Let() {
  std::function<void()> stopped;
  {
    std::lock_guard lock(stopMu_);
    if (--holders_ == 0 && stopping_) stopped = std::exchange(stopped_, nullptr);
  }
  if (stopped) stopped();
}

std::string findResolution(std::string_view body) {
  std::optional<std::string_view> line;
  for (size_t pos = 0; pos <= body.size();) {
    size_t end = body.find('\n', pos);
    std::string_view l =
        body.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (l.find(kDimensions) != std::string_view::npos) {
      line = l;
      break;
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  if (!line) return "resolution";
  std::string_view value = *line;
  if (value.starts_with(kDimensions)) value.remove_prefix(kDimensions.size());
  std::string label(value);
  for (char& c : label) {
    if (c == ',' || c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '-';
  }
  if (label.empty() || label == "." || label == ".." || label.size() > kMaxResolutionLabel) {
    return "resolution";
  }
  return label;
}

void startRTSP(Runtime& rt, const CameraPtr& camera, int period, const std::string& link,
               int64_t number, std::function<void(support::Status)> done) {
  std::make_shared<SessionChain>(rt, camera, period, link, number, std::move(done))->Begin();
}

support::Status rtsp(Runtime& rt, const CameraPtr& camera, int period, const std::string& link,
                     int64_t number) {
  auto result = std::make_shared<std::promise<support::Status>>();
  auto got = result->get_future();
  startRTSP(rt, camera, period, link, number,
            [result](support::Status st) { result->set_value(std::move(st)); });
  return got.get();
}

}  // namespace writer::ingest::session
