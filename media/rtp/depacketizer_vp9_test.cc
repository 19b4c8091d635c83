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
     {{.payload = {0x0c,  // B, E
                   0x82, 0x49},
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{0x82, 0x49}}}}},
    {"PictureIdAndLayers",
     {{.payload = {0xac,        // I, L, B, E (non-flexible)
                   0x80, 0x01,  // M=1: 15-bit picture ID
                   0x20,        // TID/U/SID/D
                   0x07,        // TL0PICIDX
                   0xaa},
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{0xaa}}}}},
    {"FlexibleReferences",
     {{.payload = {0xdc,  // I, P, F, B, E
                   0x05,  // 7-bit picture ID
                   0x03,  // P_DIFF=1, N=1
                   0x04,  // P_DIFF=2, N=0
                   0xbb},
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{0xbb}}}}},
    {"FlexibleLayersHaveNoTl0PicIdx",
     {{.payload = {0x3c,  // L, F, B, E
                   0x20,  // TID/U/SID/D
                   0xcc},
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{0xcc}}}}},
    {"ScalabilityStructure",
     {{.payload = {0x0e,                    // B, E, V
                   0x18,                    // N_S=0, Y, G
                   0x02, 0x80, 0x01, 0x68,  // 640x360
                   0x02,                    // N_G=2
                   0x04, 0x01,              // TID 0, R=1, P_DIFF 1
                   0x00,                    // TID 0, R=0
                   0xdd},
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{0xdd}}}}},
    {"FrameOverThreePackets",
     {{.payload = {0x08, 0x01}},
      {.payload = {0x00, 0x02}},
      {.payload = {0x04, 0x03},
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{0x01, 0x02, 0x03}}}}},
    {"TwoSpatialLayersOfOnePicture",
     {{.payload = {0x0c, 0x01}, .outcome = Outcome::kUnit, .unit = {{0x01}}},
      {.payload = {0x0c, 0x02}, .marker = true, .outcome = Outcome::kUnit, .unit = {{0x02}}}}},
    {"MissingStart",
     {{.payload = {0x00, 0x02}, .outcome = Outcome::kNonStarting},
      {.payload = {0x04, 0x03}, .marker = true, .outcome = Outcome::kNonStarting},
      {.payload = {0x0c, 0x04},
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{0x04}},
       .ts = 6000}}},
    {"LostMiddle",
     {{.payload = {0x08, 0x01}},
      {.payload = {0x00, 0x03}, .outcome = Outcome::kError, .lostBefore = 1},
      {.payload = {0x04, 0x04}, .marker = true, .outcome = Outcome::kNonStarting},
      {.payload = {0x0c, 0x05},
       .marker = true,
       .outcome = Outcome::kUnit,
       .unit = {{0x05}},
       .ts = 6000}}},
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
