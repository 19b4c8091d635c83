// H265Decoder over a whole Annex B clip, one pass per iteration, on the calling thread only
// (FFmpeg's default of one decoding thread is kept). Usage: decode_bench [benchmark flags] CLIP
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "writer/internal/ingest/decode/decode_testing.h"
#include "writer/internal/ingest/decode/h265_decoder.h"

namespace {

// Times complete decoding passes over a clip held in memory. main reads and splits the file into
// this shared vector before running the benchmarks, so that work stays outside the timing. Each
// pass builds, initializes and closes its own decoder, so those costs are timed.
std::vector<writer::ingest::decode::test::Unit> accessUnits;

void BM_H265ToRGBA(benchmark::State& state) {
  size_t pictures = 0;
  size_t reinitializations = 0;
  for (auto _ : state) {
    writer::ingest::decode::H265Decoder dec;
    if (!dec.Initialize()) {
      state.SkipWithError("Initialize failed");
      return;
    }
    for (const auto& au : accessUnits) {
      auto pic = dec.Decode(au);
      if (!pic) {
        state.SkipWithError(pic.error().Text().c_str());
        return;
      }
      // A successful call may yield no picture, so pictures can be fewer than units.
      if (pic->has_value()) {
        ++pictures;
        benchmark::DoNotOptimize((*pic)->Pix.data());
      }
    }
    reinitializations += dec.Reinitializations();
    dec.Close();
  }
  state.counters["units"] = double(accessUnits.size());
  // Totals span all iterations, so dividing gives per-pass figures; units is already per pass.
  state.counters["pictures"] = double(pictures) / double(state.iterations());
  state.counters["rgba_remakes"] = double(reinitializations) / double(state.iterations());
}
// One iteration per repetition stops the library from choosing its own pass count.
BENCHMARK(BM_H265ToRGBA)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it recognizes, leaving the program name and CLIP.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s [benchmark flags] CLIP.h265\n", argv[0]);
    return 2;
  }
  auto bytes = writer::ingest::decode::test::ReadFile(argv[1]);
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().Text().c_str());
    return 1;
  }
  accessUnits = writer::ingest::decode::test::SplitH265AccessUnits(*bytes);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
