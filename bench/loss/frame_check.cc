// Counts the good pictures of a recording for the loss benchmark (see run.sh):
//   bench_loss_frames <width> <height> <source.gray> <recorded.gray>
// Both files are 8-bit gray frames of width x height. Every picture of the source carries its
// number in a band of kBits blocks across the top (white: 1, least significant first); a
// recorded picture is matched to the source picture its band names and is good when the rest
// of it is within 30 dB PSNR of that picture. Prints "pictures <n> good <n>".
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace {

constexpr int kBits = 20;
constexpr double kGoodPSNR = 30.0;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <width> <height> <source.gray> <recorded.gray>\n", argv[0]);
    return 2;
  }
  const size_t w = std::strtoul(argv[1], nullptr, 10), h = std::strtoul(argv[2], nullptr, 10);
  const size_t frame = w * h;
  const size_t band = h * 48 / 1080 + 1;  // the code's rows, and a margin
  std::ifstream src(argv[3], std::ios::binary), rec(argv[4], std::ios::binary);
  src.seekg(0, std::ios::end);
  const size_t sourceFrames = static_cast<size_t>(src.tellg()) / frame;
  std::vector<uint8_t> a(frame), b(frame);
  size_t pictures = 0, good = 0;
  while (rec.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(frame))) {
    ++pictures;
    uint32_t index = 0;
    for (int bit = 0; bit < kBits; ++bit) {
      size_t x = (static_cast<size_t>(bit) * 2 + 1) * w / (2 * kBits), y = h * 24 / 1080;
      if (b[y * w + x] > 128) index |= 1u << bit;
    }
    if (index >= sourceFrames) continue;
    src.seekg(static_cast<std::streamoff>(index * frame));
    src.read(reinterpret_cast<char*>(a.data()), static_cast<std::streamsize>(frame));
    double se = 0;
    for (size_t i = band * w; i < frame; ++i) {
      double d = double(a[i]) - double(b[i]);
      se += d * d;
    }
    double mse = se / static_cast<double>(frame - band * w);
    double psnr = mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
    good += psnr >= kGoodPSNR;
  }
  std::printf("pictures %zu good %zu\n", pictures, good);
  return 0;
}
