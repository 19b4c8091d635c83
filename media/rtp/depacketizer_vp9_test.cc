#include "media/rtp/depacketizer_vp9.h"

#include <gtest/gtest.h>

#include "media/rtp/rtp_testing.h"

namespace rtp {
namespace {

using test::Bytes;
using test::Case;
using test::Outcome;

const std::vector<Case> kCases = {
    {"OnePacketFrame",
     {{.Payload = {0x0c,  // B, E
                   0x82, 0x49},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{0x82, 0x49}}}}},
    {"PictureIdAndLayers",
     {{.Payload = {0xac,        // I, L, B, E (non-flexible)
                   0x80, 0x01,  // M=1: 15-bit picture ID
                   0x20,        // TID/U/SID/D
                   0x07,        // TL0PICIDX
                   0xaa},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{0xaa}}}}},
    {"FlexibleReferences",
     {{.Payload = {0xdc,  // I, P, F, B, E
                   0x05,  // 7-bit picture ID
                   0x03,  // P_DIFF=1, N=1
                   0x04,  // P_DIFF=2, N=0
                   0xbb},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{0xbb}}}}},
    {"FlexibleLayersHaveNoTl0PicIdx",
     {{.Payload = {0x3c,  // L, F, B, E
                   0x20,  // TID/U/SID/D
                   0xcc},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{0xcc}}}}},
    {"ScalabilityStructure",
     {{.Payload = {0x0e,                    // B, E, V
                   0x18,                    // N_S=0, Y, G
                   0x02, 0x80, 0x01, 0x68,  // 640x360
                   0x02,                    // N_G=2
                   0x04, 0x01,              // TID 0, R=1, P_DIFF 1
                   0x00,                    // TID 0, R=0
                   0xdd},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{0xdd}}}}},
    {"FrameOverThreePackets",
     {{.Payload = {0x08, 0x01}},
      {.Payload = {0x00, 0x02}},
      {.Payload = {0x04, 0x03},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{0x01, 0x02, 0x03}}}}},
    {"TwoSpatialLayersOfOnePicture",
     {{.Payload = {0x0c, 0x01}, .Outcome = Outcome::kUnit, .Unit = {{0x01}}},
      {.Payload = {0x0c, 0x02}, .Marker = true, .Outcome = Outcome::kUnit, .Unit = {{0x02}}}}},
    {"MissingStart",
     {{.Payload = {0x00, 0x02}, .Outcome = Outcome::kNonStarting},
      {.Payload = {0x04, 0x03}, .Marker = true, .Outcome = Outcome::kNonStarting},
      {.Payload = {0x0c, 0x04},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{0x04}},
       .Ts = 6000}}},
    {"LostMiddle",
     {{.Payload = {0x08, 0x01}},
      {.Payload = {0x00, 0x03}, .Outcome = Outcome::kError, .LostBefore = 1},
      {.Payload = {0x04, 0x04}, .Marker = true, .Outcome = Outcome::kNonStarting},
      {.Payload = {0x0c, 0x05},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{0x05}},
       .Ts = 6000}}},
};

class VP9Test : public testing::TestWithParam<Case> {};

TEST_P(VP9Test, Steps) {
  test::RunCase([] { return VP9Depacketizer::Create(); }, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Packets, VP9Test, testing::ValuesIn(kCases), test::CaseName);

TEST(VP9, MalformedDescriptors) {
  const std::vector<Bytes> bad = {
      {},                              // empty
      {0x0c},                          // descriptor only
      {0x8c},                          // picture ID missing
      {0x8c, 0x80},                    // 15-bit picture ID truncated
      {0x2c, 0x20},                    // non-flexible layers: TL0PICIDX missing
      {0x5c, 0x03, 0x03},              // references go on past the packet
      {0x5c, 0x03, 0x03, 0x03, 0xaa},  // a fourth reference
      {0x0e},                          // SS missing
      {0x0e, 0x10, 0x02, 0x80},        // SS resolution truncated
      {0x0e, 0x08},                    // SS N_G missing
      {0x0e, 0x08, 0x01, 0x08},        // SS group references truncated
  };
  test::ExpectRejected([] { return VP9Depacketizer::Create(); }, bad);
}

}  // namespace
}  // namespace rtp
