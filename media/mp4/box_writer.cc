#include "media/mp4/box_writer.h"

#include <cassert>

namespace mp4 {

void BoxWriter::FourCC(std::string_view type) {
  assert(type.size() == 4);
  for (char c : type) out_.push_back(static_cast<uint8_t>(c));
}

void BoxWriter::Open(std::string_view type) {
  open_.push_back(out_.size());
  U32(0);
  FourCC(type);
}

void BoxWriter::OpenFull(std::string_view type, uint8_t version, uint32_t flags) {
  Open(type);
  U8(version);
  U24(flags);
}

void BoxWriter::Close() {
  assert(!open_.empty());
  const size_t start = open_.back();
  open_.pop_back();
  // Boxes written here stay far below 4 GiB: only an mdat can be larger, and its header is
  // written by hand.
  const auto size = static_cast<uint32_t>(out_.size() - start);
  for (int i = 0; i < 4; ++i) out_[start + i] = static_cast<uint8_t>(size >> (8 * (3 - i)));
}

}  // namespace mp4
