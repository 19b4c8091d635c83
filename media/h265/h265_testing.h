// Test helpers: H.265 streams encoded by libx265 through the ffmpeg command line, cut into
// access units.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/h264/annexb.h"
#include "media/h264/bit_writer_testing.h"
#include "media/h265/nalu.h"

namespace h265::test {

using Bytes = std::vector<uint8_t>;
using AccessUnit = std::vector<Bytes>;

inline Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A file path under the temp directory, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& name)
      : path_(std::filesystem::temp_directory_path() /
              ("orv_h265_" + std::to_string(::getpid()) + "_" + name)) {}
  ~TempFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::optional<Bytes> ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An SPS stated field by field (7.3.2.2.1), one sub-layer, for values real encoders don't send.
struct SpsFields {
  uint32_t SpsId = 0;
  uint32_t ChromaFormatIdc = 1;
  uint32_t Width = 320, Height = 240;
  uint32_t ConfWinRight = 0;
  uint32_t BitDepthLumaMinus8 = 0;
  uint32_t Log2MaxPocLsbMinus4 = 4;
  uint32_t DpbMinus1 = 4, Reorder = 2;
  uint32_t Log2MinCbMinus3 = 0, Log2DiffMaxMinCb = 3;
  uint32_t NumStRps = 1;
  bool PredictSecondRps = false;
  uint32_t DeltaPocMinus1 = 0;  // of the one picture of each set that is not predicted
  bool Vui = false;
};

inline Bytes BuildSps(const SpsFields& f) {
  h264::test::BitWriter w;
  w.Bits(0, 4).Bits(0, 3).Flag(true);  // VPS id, one sub-layer, nesting
  w.Bits(0x01, 8).Bits(0x60000000, 32).Bits(0x9000, 16).Bits(0, 32).Bits(93, 8);  // PTL
  w.UE(f.SpsId).UE(f.ChromaFormatIdc);
  if (f.ChromaFormatIdc == 3) w.Flag(false);
  w.UE(f.Width).UE(f.Height).Flag(f.ConfWinRight != 0);
  if (f.ConfWinRight != 0) w.UE(0).UE(f.ConfWinRight).UE(0).UE(0);
  w.UE(f.BitDepthLumaMinus8).UE(0).UE(f.Log2MaxPocLsbMinus4);
  w.Flag(true).UE(f.DpbMinus1).UE(f.Reorder).UE(0);
  w.UE(f.Log2MinCbMinus3).UE(f.Log2DiffMaxMinCb).UE(0).UE(3).UE(0).UE(0);
  w.Flag(false).Flag(false).Flag(false).Flag(false);  // scaling lists, AMP, SAO, PCM
  w.UE(f.NumStRps);
  for (uint32_t i = 0; i < f.NumStRps; ++i) {
    if (i > 0) w.Flag(f.PredictSecondRps);
    if (i > 0 && f.PredictSecondRps) {
      // Predicted from set 0 (one negative picture) by deltaRps -1: both kept.
      w.Flag(true).UE(0).Flag(true).Flag(true);
      continue;
    }
    w.UE(1).UE(0).UE(f.DeltaPocMinus1).Flag(true);  // one negative picture, used
  }
  w.Flag(false).Flag(true).Flag(true);  // no long-term pictures, temporal MVP, smoothing
  w.Flag(f.Vui);
  if (f.Vui) {
    w.Flag(false).Flag(false).Flag(false).Flag(false).Flag(false).Flag(false).Flag(false);
    w.Flag(false).Flag(true).Bits(1, 32).Bits(30, 32);
  }
  w.Flag(false).Trailing();
  Bytes n = w.Nalu(0x42);
  n.insert(n.begin() + 1, 0x01);
  return n;
}

// The NAL unit of an H.265 payload written by w: two header bytes (7.3.1.2), TemporalId 0.
inline Bytes Nalu(const h264::test::BitWriter& w, NaluType type) {
  Bytes n = w.Nalu(static_cast<uint8_t>(static_cast<uint8_t>(type) << 1));
  n.insert(n.begin() + 1, 0x01);
  return n;
}

// A PPS (id 0, of SPS 0) with every optional tool off.
inline Bytes BuildPps() {
  h264::test::BitWriter w;
  w.UE(0).UE(0).Flag(false).Flag(false).Bits(0, 3).Flag(false).Flag(false).UE(0).UE(0).SE(0);
  w.Flag(false).Flag(false).Flag(false).SE(0).SE(0);
  w.Flag(false).Flag(false).Flag(false).Flag(false).Flag(false).Flag(false);  // to entropy sync
  w.Flag(false).Flag(false).Flag(false).Flag(false).UE(0).Flag(false).Flag(false).Trailing();
  return Nalu(w, NaluType::kPps);
}

// A slice segment under BuildSps({}) and BuildPps(), then dataBytes bytes of slice data. The
// header of an IDR slice takes one byte after the NAL unit header, that of a TRAIL_R P slice
// three.
inline Bytes BuildSlice(bool idr, bool first, int dataBytes = 12) {
  h264::test::BitWriter w;
  w.Flag(first);
  if (idr) w.Flag(false);    // no_output_of_prior_pics_flag
  w.UE(0);                   // PPS id
  if (!first) w.Bits(1, 5);  // slice_segment_address of 20 coding tree blocks
  w.UE(idr ? 2 : 1);
  if (!idr) {
    w.Bits(2, 8).Flag(true).Flag(true);  // POC lsb; the SPS's reference set; temporal MVP
    w.Flag(false).UE(0);                 // no override; five_minus_max_num_merge_cand
  }
  w.SE(0).Trailing();  // slice_qp_delta, byte_alignment()
  for (int i = 0; i < dataBytes; ++i) w.Bits(0xa5, 8);
  return Nalu(w, idr ? NaluType::kIdrWRadl : NaluType::kTrailR);
}

// frames pictures of testsrc2 at size and 25 fps as a raw H.265 stream, or nullopt when ffmpeg
// or libx265 is missing. ffmpegArgs go before the output (pixel format, profile).
inline std::optional<Bytes> EncodeX265(const std::string& name, const std::string& size, int frames,
                                       const std::string& x265Params,
                                       const std::string& ffmpegArgs = "-pix_fmt yuv420p") {
  TempFile out(name + ".hevc");
  const std::string cmd =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" + size +
      ":rate=25 -frames:v " + std::to_string(frames) + " " + ffmpegArgs +
      " -c:v libx265 -preset ultrafast -x265-params log-level=none:" + x265Params + " -f hevc " +
      out.Path().string() + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return ReadAll(out.Path());
}

// Cuts a byte stream into access units (7.4.2.4.4): a VPS, SPS, PPS, delimiter, prefix SEI or
// first slice segment after a picture opens the next one.
inline std::vector<AccessUnit> SplitAccessUnits(std::span<const uint8_t> stream) {
  std::vector<AccessUnit> aus;
  bool picture = false;
  for (std::span<const uint8_t> n : h264::SplitAnnexB(stream)) {
    const uint8_t type = TypeOf(n);
    if (type == 0xFF) continue;
    const bool vcl = IsVcl(type);
    const bool opens = (type >= static_cast<uint8_t>(NaluType::kVps) &&
                        type <= static_cast<uint8_t>(NaluType::kAccessUnitDelimiter)) ||
                       type == static_cast<uint8_t>(NaluType::kPrefixSei) ||
                       (vcl && n.size() > kNaluHeaderSize && (n[2] & 0x80));
    if (aus.empty() || (picture && opens)) {
      aus.emplace_back();
      picture = false;
    }
    picture = picture || vcl;
    aus.back().emplace_back(n.begin(), n.end());
  }
  return aus;
}

}  // namespace h265::test
