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
  uint16_t Seq;
  uint32_t LostBefore;
  bool operator==(const Out&) const = default;
};

void PrintTo(const Out& o, std::ostream* os) { *os << o.Seq << "/lost" << o.LostBefore; }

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
    r.Process(packet(s), Reorderer::TimePoint{}, ready);
    for (auto& p : ready) out.push_back({p.Packet.SequenceNumber, p.Packet.LostBefore});
  }
  return out;
}

struct Case {
  const char* Name;
  std::vector<uint16_t> In;
  std::vector<Out> Want;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.Name; }

class ReorderTable : public testing::TestWithParam<Case> {};

TEST_P(ReorderTable, Orders) {
  EXPECT_EQ(run(GetParam().In), GetParam().Want);
  EXPECT_EQ(run(GetParam().In, true), GetParam().Want);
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
        Case{"JumpAhead", {10, 100}, {{10, 0}, {100, 89}}},
        // Far behind the window: a new numbering, followed at once with nothing lost.
        Case{"JumpBack", {1000, 1001, 10, 11}, {{1000, 0}, {1001, 0}, {10, 0}, {11, 0}}},
        Case{"JumpBackWithHeld", {1000, 1002, 10}, {{1000, 0}, {1002, 1}, {10, 0}}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(Reorderer, SenderRestartIsFollowed) {
  // A sender that starts numbering again far behind: after a window of drops it is followed.
  std::vector<uint16_t> in{1000, 1001};
  for (uint16_t s = 10; s < 20; ++s) in.push_back(s);
  auto out = run(in);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out.back().Seq, 19);
}

// Packets held behind a gap go out once the first of them has waited the limit, or at once
// when the clock went back; never before.
TEST(Reorderer, HeldPacketsExpire) {
  using namespace std::chrono_literals;
  const Reorderer::TimePoint t0 = Reorderer::TimePoint{} + 1000h;
  struct Step {
    const char* Name;
    std::chrono::milliseconds At;  // of Expire, from t0; 5 and 6 arrived at t0 and t0 + 150ms
    std::vector<uint16_t> Want;
  };
  for (const Step& st : {Step{"BeforeTheLimit", 199ms, {}}, Step{"AtTheLimit", 200ms, {5, 6}},
                         Step{"ClockWentBack", -1ms, {5, 6}}}) {
    Reorderer r(64);
    std::vector<OwnedRTPPacket> out;
    r.Process(packet(3), t0, out);
    r.Process(packet(5), t0, out);
    r.Process(packet(6), t0 + 150ms, out);
    out.clear();
    EXPECT_TRUE(r.Holding()) << st.Name;
    r.Expire(t0 + st.At, out);
    std::vector<uint16_t> got;
    for (auto& p : out) got.push_back(p.Packet.SequenceNumber);
    EXPECT_EQ(got, st.Want) << st.Name;
    if (st.Want.empty()) continue;
    EXPECT_EQ(out[0].Packet.LostBefore, 1u) << st.Name;
    EXPECT_FALSE(r.Holding()) << st.Name;
    // The stream goes on from after the released packets.
    out.clear();
    r.Process(packet(7), t0 + 300ms, out);
    ASSERT_EQ(out.size(), 1u) << st.Name;
    EXPECT_EQ(out[0].Packet.LostBefore, 0u) << st.Name;
  }
}

}  // namespace
}  // namespace rtsp
