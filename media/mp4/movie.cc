/*
 * Writes the opening boxes of an MP4 file through a BoxWriter whose nesting carries over from call
 * to call. OpenMoov leaves `moov` open, OpenTrak adds a `trak` inside it, and OpenMedia goes down
 * to `stbl` and leaves it open for the sample tables. CloseTrak then closes what those last two
 * left open, and the caller closes `moov` itself. Each duration picks the version of its own box,
 * so one file can mix 32-bit and 64-bit headers.
 */
#include "media/mp4/movie.h"

#include <limits>

namespace mp4::internal {
namespace {

constexpr uint32_t kFixed16_16One = 0x00010000;
constexpr uint16_t kFixed8_8One = 0x0100;
constexpr uint16_t kLanguageUnd = 0x55C4;  // ISO 639-2 "und", three 5-bit letters less 0x60
// Track header flags (8.3.2.3).
constexpr uint32_t kTrackEnabled = 0x1;
constexpr uint32_t kTrackInMovie = 0x2;

// 4294967295 still fits version 0; one tick more needs the 64-bit fields.
bool needsVersion1(uint64_t duration) { return duration > std::numeric_limits<uint32_t>::max(); }

// The identity matrix (8.2.2.3), in 16.16 and 2.30 fixed point.
void matrix(BoxWriter& w) {
  for (uint32_t v : {kFixed16_16One, 0u, 0u, 0u, kFixed16_16One, 0u, 0u, 0u, 0x40000000u}) w.U32(v);
}

// creation_time and modification_time stay 0: the files are built from recordings, and a
// fixed value keeps equal inputs giving equal bytes.
void timesAndDuration(BoxWriter& w, bool v1, uint32_t timescaleOrTrackId, uint64_t duration,
                      bool trackHeader) {
  // Version 1 widens the two times and the duration, while the timescale or track ID stays at 32
  // bits. v1 must match the version the caller gave to OpenFull, or readers would misplace the
  // fields that follow.
  if (v1) {
    w.U64(0);
    w.U64(0);
  } else {
    w.U32(0);
    w.U32(0);
  }
  w.U32(timescaleOrTrackId);
  if (trackHeader) w.U32(0);  // reserved
  if (v1) {
    w.U64(duration);
  } else {
    w.U32(static_cast<uint32_t>(duration));
  }
}

}  // namespace

void AppendFtyp(std::vector<uint8_t>& out, std::string_view major, uint32_t minor,
                std::initializer_list<std::string_view> compatible) {
  BoxWriter w(out);
  w.Open("ftyp");
  w.FourCC(major);
  w.U32(minor);
  for (auto b : compatible) w.FourCC(b);
  w.Close();
}

void OpenMoov(BoxWriter& w, uint32_t timescale, uint64_t duration, uint32_t nextTrackId) {
  w.Open("moov");
  const bool v1 = needsVersion1(duration);
  w.OpenFull("mvhd", v1 ? 1 : 0, 0);
  timesAndDuration(w, v1, timescale, duration, false);
  w.U32(kFixed16_16One);  // rate
  w.U16(kFixed8_8One);    // volume
  w.Zeros(10);            // reserved
  matrix(w);
  w.Zeros(24);  // pre_defined
  w.U32(nextTrackId);
  w.Close();
}

void OpenTrak(BoxWriter& w, const Track& t, uint64_t movieDuration) {
  w.Open("trak");
  const bool v1 = needsVersion1(movieDuration);
  w.OpenFull("tkhd", v1 ? 1 : 0, kTrackEnabled | kTrackInMovie);
  timesAndDuration(w, v1, t.Id, movieDuration, true);
  w.Zeros(8);  // reserved
  w.U16(0);    // layer
  w.U16(0);    // alternate_group
  // Volume: 1.0 for sound, 0 for a picture track.
  w.U16(IsVideo(t) ? 0 : kFixed8_8One);
  w.U16(0);  // reserved
  matrix(w);
  uint32_t width = 0;
  uint32_t height = 0;
  if (const auto* avc = std::get_if<AvcConfig>(&t.Codec)) {
    width = avc->Width;
    height = avc->Height;
  } else if (const auto* hevc = std::get_if<HevcConfig>(&t.Codec)) {
    width = hevc->Width;
    height = hevc->Height;
  }
  // Sizes are 16.16 fixed point: 320 becomes 0x01400000. An audio track keeps 0 for both.
  w.U32(width << 16);
  w.U32(height << 16);
  w.Close();
}

void OpenMedia(BoxWriter& w, const Track& t, uint64_t mediaDuration) {
  const bool video = IsVideo(t);
  w.Open("mdia");
  const bool v1 = needsVersion1(mediaDuration);
  w.OpenFull("mdhd", v1 ? 1 : 0, 0);
  timesAndDuration(w, v1, t.Timescale, mediaDuration, false);
  w.U16(kLanguageUnd);
  w.U16(0);  // pre_defined
  w.Close();

  w.OpenFull("hdlr", 0, 0);
  w.U32(0);  // pre_defined
  w.FourCC(video ? "vide" : "soun");
  w.Zeros(12);  // reserved
  std::string_view name = video ? "VideoHandler" : "SoundHandler";
  w.Bytes({reinterpret_cast<const uint8_t*>(name.data()), name.size()});
  // The handler name is a zero-terminated string in the file.
  w.U8(0);
  w.Close();

  w.Open("minf");
  if (video) {
    w.OpenFull("vmhd", 0, 1);
    w.Zeros(8);  // graphicsmode, opcolor
  } else {
    w.OpenFull("smhd", 0, 0);
    w.Zeros(4);  // balance, reserved
  }
  w.Close();
  w.Open("dinf");
  w.OpenFull("dref", 0, 0);
  w.U32(1);
  w.OpenFull("url ", 0, 1);  // flag 1: the media data is in this file
  // Closes `url `, `dref` and `dinf` in turn; `minf` stays open to take `stbl`.
  w.Close();
  w.Close();
  w.Close();

  w.Open("stbl");
  w.OpenFull("stsd", 0, 0);
  w.U32(1);
  // The entry goes straight into the writer's buffer, so it must come while `stsd` is still open.
  AppendSampleEntry(w.Out(), t);
  w.Close();
}

void CloseTrak(BoxWriter& w) {
  w.Close();  // stbl
  w.Close();  // minf
  w.Close();  // mdia
  w.Close();  // trak
}

}  // namespace mp4::internal
