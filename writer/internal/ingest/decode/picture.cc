/*
 * Holds the one error object used for pictures above the RGBA limit.
 */
#include "writer/internal/ingest/decode/picture.h"

namespace writer::ingest::decode {

const support::Error& ErrPictureTooLarge() {
  static const support::Error e("RGBA picture is larger than 2^30 bytes");
  return e;
}

}  // namespace writer::ingest::decode
