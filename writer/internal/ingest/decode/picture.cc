#include "writer/internal/ingest/decode/picture.h"

namespace decode {

const support::Error& ErrPictureTooLarge() {
  static const support::Error e("RGBA picture is larger than 2^30 bytes");
  return e;
}

}  // namespace decode
