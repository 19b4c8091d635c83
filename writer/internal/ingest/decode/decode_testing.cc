/*
 * Makes clips with the ffmpeg command line and cuts the resulting files into the units a decoder
 * takes. The usual path is RunFFmpeg into a TempDir, ReadFile, then a splitter: access units for
 * H.265, or IVF frames that RTPStyleOBUs reshapes. Broken IVF and AV1 input comes back as an
 * error, while the H.265 splitter leaves out pieces too short to hold a NAL header.
 */
#include "writer/internal/ingest/decode/decode_testing.h"

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "media/av1/bitstream.h"
#include "media/av1/obu.h"

namespace writer::ingest::decode::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "decode_test.XXXXXX").string();
  // mkdtemp fills in the name in place. On failure path_ stays empty, and the destructor then
  // removes nothing.
  if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

bool HaveEncoder(const std::string& name) {
  FILE* p = popen("ffmpeg -hide_banner -encoders 2>/dev/null", "r");
  if (p == nullptr) return false;
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  // The spaces make it a whole-word match: aac is not found in libfdk_aac. Without ffmpeg the
  // output is empty and the answer is false.
  return out.find(" " + name + " ") != std::string::npos;
}

support::Status RunFFmpeg(const std::string& args) {
  const std::string cmd = "ffmpeg -hide_banner -nostdin -loglevel error -y " + args;
  if (std::system(cmd.c_str()) != 0) return support::Fail("failed: " + cmd);
  return {};
}

support::Result<Bytes> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return support::Fail("cannot open " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<Unit> SplitH265AccessUnits(std::span<const uint8_t> s) {
  // Start codes are 00 00 01; the NAL unit runs to the next one, less the zero bytes before it.
  std::vector<Bytes> nalus;
  size_t start = std::string::npos;
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) continue;
    if (start != std::string::npos) {
      // A four-byte start code 00 00 00 01 is found at its second zero, so the first still sits at
      // the end of the previous NAL unit and is cut here.
      size_t end = i;
      while (end > start && s[end - 1] == 0) --end;
      nalus.emplace_back(s.begin() + start, s.begin() + end);
    }
    start = i + 3;
    i += 2;
  }
  if (start != std::string::npos && start < s.size())
    nalus.emplace_back(s.begin() + start, s.end());

  std::vector<Unit> aus;
  bool haveVcl = false;
  for (Bytes& n : nalus) {
    if (n.size() < 2) continue;
    const int type = (n[0] >> 1) & 0x3F;
    const bool vcl = type < 32;
    // VPS, SPS, PPS, AUD, prefix SEI, reserved 41..44 and 48..55, or a first slice segment
    // start the next access unit.
    const bool opens = (type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44) ||
                       (type >= 48 && type <= 55) || (vcl && n.size() > 2 && (n[2] & 0x80));
    // A unit is closed only once it holds a slice: VPS, SPS, PPS and the IDR slice after them stay
    // together, and the next first slice segment starts a new unit.
    if (aus.empty() || (haveVcl && opens)) {
      aus.emplace_back();
      haveVcl = false;
    }
    haveVcl = haveVcl || vcl;
    aus.back().push_back(std::move(n));
  }
  return aus;
}

namespace {

uint32_t le32(std::span<const uint8_t> b) {
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

}  // namespace

support::Result<std::vector<Bytes>> ReadIVFFrames(std::span<const uint8_t> f) {
  constexpr size_t kFrameHeader = 12;  // frame size (4 bytes), timestamp (8 bytes)
  if (f.size() < 32 || f[0] != 'D' || f[1] != 'K' || f[2] != 'I' || f[3] != 'F') {
    return support::Fail("not an IVF file");
  }
  // The file header states its own length, little-endian; frames start after it.
  size_t at = size_t(f[6]) | size_t(f[7]) << 8;
  std::vector<Bytes> frames;
  while (at < f.size()) {
    if (f.size() - at < kFrameHeader) return support::Fail("IVF frame header cut short");
    const size_t n = le32(f.subspan(at));
    at += kFrameHeader;
    if (n > f.size() - at) return support::Fail("IVF frame cut short");
    frames.emplace_back(f.begin() + at, f.begin() + at + n);
    at += n;
  }
  return frames;
}

support::Result<Unit> RTPStyleOBUs(std::span<const uint8_t> tu) {
  auto obus = av1::SplitLowOverhead(tu);
  if (!obus) return support::Fail(obus.error());
  Unit out;
  for (auto bytes : *obus) {
    auto obu = av1::ParseObu(bytes);
    if (!obu) return support::Fail(obu.error());
    if (obu->Type == static_cast<uint8_t>(av1::ObuType::kTemporalDelimiter)) continue;
    Bytes b(obu->Header.begin(), obu->Header.end());
    // Joining header and payload leaves the size bytes out, so the flag must go too: 0x32 becomes
    // 0x30. Left set, a reader would take payload bytes as the size.
    b[0] &= static_cast<uint8_t>(~0x02);  // obu_has_size_field
    b.insert(b.end(), obu->Payload.begin(), obu->Payload.end());
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace writer::ingest::decode::test
