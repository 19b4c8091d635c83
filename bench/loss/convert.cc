// The reader's conversion of one segment file into a transport stream beside it, for the loss
// benchmark (see run.sh):  bench_loss_convert <directory> <segment file name>
// The conversion prints the reader's NAL unit counters on standard output, as the reader does.
#include <cstdio>

#include "reader/internal/unpacker/proc.h"
#include "support/log/logger.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <directory> <segment file name>\n", argv[0]);
    return 2;
  }
  auto got = reader::unpacker::convertSegment(argv[1], argv[2], support::log::Discard());
  if (got.Result != reader::unpacker::Conversion::kDone) {
    std::fprintf(stderr, "%s: not converted\n", argv[2]);
    return 1;
  }
  return 0;
}
