#include "media/rtsp/reorder.h"

#include <gtest/gtest.h>

namespace rtsp {
namespace {

OwnedRTPPacket packet(uint16_t seq) {
  OwnedRTPPacket p;
  p.Packet.SequenceNumber = seq;
  return p;
}

struct Out {
  uint16_t seq;
  uint32_t lostBefore;
  bool operator==(const Out&) const = default;
};

void PrintTo(const Out& o, std::ostream* os) { *os << o.seq << "/lost" << o.lostBefore; }

// fastPath: deliver in-order packets through TakeInOrder first, as the client does.
std::vector<Out> run(std::vector<uint16_t> in, bool fastPath = false, size_t size = 4) {
  Reorderer r(size);
  std::vector<Out> out;
  std::vector<OwnedRTPPacket> ready;
  for (uint16_t s : in) {
    if (fastPath && r.TakeInOrder(s)) {
      out.push_back({s, 0});
      continue;
    }
    ready.clear();
    r.Process(packet(s), ready);
    for (auto& p : ready) out.push_back({p.Packet.SequenceNumber, p.Packet.LostBefore});
  }
  return out;
}

struct Case {
  const char* name;
  std::vector<uint16_t> in;
  std::vector<Out> want;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReorderTable : public testing::TestWithParam<Case> {};

TEST_P(ReorderTable, Orders) {
  EXPECT_EQ(run(GetParam().in), GetParam().want);
  EXPECT_EQ(run(GetParam().in, true), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, ReorderTable,
    testing::Values(
        Case{"InOrder", {1, 2, 3}, {{1, 0}, {2, 0}, {3, 0}}},
        Case{"Swapped", {1, 3, 2, 4}, {{1, 0}, {2, 0}, {3, 0}, {4, 0}}},
        Case{"Duplicate", {1, 2, 2, 3}, {{1, 0}, {2, 0}, {3, 0}}},
        Case{"LateIsDropped", {1, 2, 3, 1}, {{1, 0}, {2, 0}, {3, 0}}},
        Case{"Wraps", {65534, 65535, 0, 1}, {{65534, 0}, {65535, 0}, {0, 0}, {1, 0}}},
        Case{"SwappedAcrossWrap", {65534, 0, 65535}, {{65534, 0}, {65535, 0}, {0, 0}}},
        // 2 never comes; 7 is too far ahead to wait, so 3 and 4 go out with the loss marked.
        Case{"LossReported", {1, 3, 4, 7}, {{1, 0}, {3, 1}, {4, 0}, {7, 2}}},
        Case{"JumpAhead", {10, 100}, {{10, 0}, {100, 89}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Reorderer, SenderRestartIsFollowed) {
  // A sender that starts numbering again far behind: after a window of drops it is followed.
  std::vector<uint16_t> in{1000, 1001};
  for (uint16_t s = 10; s < 20; ++s) in.push_back(s);
  auto out = run(in);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out.back().seq, 19);
}

}  // namespace
}  // namespace rtsp
