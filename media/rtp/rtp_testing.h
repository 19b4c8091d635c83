// Test helpers: feed a depacketiser a scripted run of packets and check what each one gives.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "media/rtp/depacketizer.h"

namespace rtp::test {

using Bytes = std::vector<uint8_t>;

enum class Outcome { kUnit, kNeedMore, kNonStarting, kError };

struct Step {
  Bytes Payload;
  bool Marker = false;
  rtp::test::Outcome Outcome = Outcome::kNeedMore;
  rtp::Unit Unit = {};
  uint32_t Ts = 3000;
  int LostBefore = 0;  // sequence numbers skipped before this packet
  // With kUnit: the timestamp of the unit given, when not the packet's own.
  std::optional<uint32_t> UnitTs = std::nullopt;
};

inline Packet MakePacket(const Bytes& payload, uint16_t seq, uint32_t ts, bool marker) {
  Packet p;
  p.PayloadType = 96;
  p.SequenceNumber = seq;
  p.Timestamp = ts;
  p.SSRC = 0x11223344;
  p.Marker = marker;
  p.Payload = payload;
  return p;
}

// Whether a Decode result is the benign outcome why: no unit and no error.
inline bool Gave(const support::Result<Decoded>& got, NoUnit why) {
  return got.has_value() && !got->HasUnit() && got->Why() == why;
}

// Sequence numbers start just below the wrap so that every run crosses it.
inline void RunSteps(Depacketizer& d, const std::vector<Step>& steps) {
  uint16_t seq = 65533;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    seq = static_cast<uint16_t>(seq + s.LostBefore);
    SCOPED_TRACE("packet " + std::to_string(i));
    auto got = d.Decode(MakePacket(s.Payload, seq++, s.Ts, s.Marker));
    switch (s.Outcome) {
      case Outcome::kUnit:
        ASSERT_TRUE(got.has_value()) << got.error().Text();
        ASSERT_TRUE(got->HasUnit()) << static_cast<int>(got->Why());
        EXPECT_EQ(got->Value(), s.Unit);
        EXPECT_EQ(d.UnitTimestamp().value_or(s.Ts), s.UnitTs.value_or(s.Ts));
        break;
      case Outcome::kNeedMore:
        ASSERT_TRUE(got.has_value()) << got.error().Text();
        EXPECT_FALSE(got->HasUnit());
        EXPECT_EQ(got->Why(), NoUnit::kNeedMorePackets);
        break;
      case Outcome::kNonStarting:
        ASSERT_TRUE(got.has_value()) << got.error().Text();
        EXPECT_FALSE(got->HasUnit());
        EXPECT_EQ(got->Why(), NoUnit::kNonStartingFragment);
        break;
      case Outcome::kError:
        ASSERT_FALSE(got.has_value()) << (got->HasUnit() ? "a unit" : "a benign outcome");
        break;
    }
  }
}

// Each payload, alone in a marked packet given to a fresh depacketiser, is a real error.
template <typename Create>
void ExpectRejected(Create&& create, const std::vector<Bytes>& payloads) {
  for (const Bytes& payload : payloads) {
    auto d = create();
    ASSERT_TRUE(d.has_value());
    auto got = (*d)->Decode(MakePacket(payload, 1, 0, true));
    // A benign outcome is a value, never an error.
    ASSERT_FALSE(got.has_value()) << testing::PrintToString(payload);
  }
}

struct Case {
  std::string Name;
  std::vector<Step> Steps;
};

template <typename Create>
void RunCase(Create&& create, const Case& c) {
  auto d = create();
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  RunSteps(**d, c.Steps);
}

inline void PrintTo(const Case& c, std::ostream* os) { *os << c.Name; }

inline std::string CaseName(const testing::TestParamInfo<Case>& info) { return info.param.Name; }

}  // namespace rtp::test
