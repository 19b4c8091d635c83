/*
 * Checks the VP8 depacketiser with hand-written packets, both sequences with a known result and
 * payloads that must be refused. An entry of kCases lists the packets of one sequence, each with
 * the outcome and unit expected for it. The helpers receive a function that creates the
 * depacketiser, not a ready object.
 */
#include "media/rtp/depacketizer_vp8.h"

#include <gtest/gtest.h>

#include "media/rtp/rtp_testing.h"

namespace rtp {
namespace {

using test::Bytes;
using test::Case;
using test::Outcome;

// Payload begins with the descriptor and Unit shows the frame without it: 10 01, 00 02 and 11 03
// give 01 02 03. In LostMiddle the gap is expected once as kError, and the rest of that frame as
// kNonStarting, until a packet with S=1 and PID=0 comes. In MarkerlessEnd a new timestamp arrives
// while the first frame is still open; the expected unit is 02 alone, so the two must not be
// joined.
const std::vector<Case> kCases = {
    {"OnePacketFrame",
     {{.Payload = {0x10,  // X=0, S=1, PID=0
                   0x9d, 0x01, 0x2a},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{0x9d, 0x01, 0x2a}}}}},
    {"ExtendedDescriptor",
     {{.Payload = {0x90,        // X=1, S=1, PID=0
                   0xf0,        // I, L, T, K
                   0x81, 0x23,  // M=1: 15-bit picture ID
                   0x05,        // TL0PICIDX
                   0x40,        // TID/Y/KEYIDX
                   0xaa},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{0xaa}}}}},
    {"ShortPictureId",
     {{.Payload = {0x90, 0x80, 0x12, 0xbb},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{0xbb}}}}},
    {"FrameOverThreePackets",
     {{.Payload = {0x10, 0x01}},
      {.Payload = {0x00, 0x02}},  // S=0: continues partition 0
      {.Payload = {0x11, 0x03},
       .Marker = true,
       .Outcome = Outcome::kUnit,  // partition 1
       .Unit = {{0x01, 0x02, 0x03}}}}},
    {"MissingStart",
     {{.Payload = {0x00, 0x02}, .Outcome = Outcome::kNonStarting},
      {.Payload = {0x00, 0x03}, .Marker = true, .Outcome = Outcome::kNonStarting},
      {.Payload = {0x10, 0x04},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{0x04}},
       .Ts = 6000}}},
    {"LostMiddle",
     {{.Payload = {0x10, 0x01}},
      {.Payload = {0x00, 0x03}, .Outcome = Outcome::kError, .LostBefore = 1},
      {.Payload = {0x00, 0x04}, .Marker = true, .Outcome = Outcome::kNonStarting},
      {.Payload = {0x10, 0x05},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{0x05}},
       .Ts = 6000}}},
    {"StartOfLaterPartitionDoesNotStartFrame",
     {{.Payload = {0x11, 0x01}, .Marker = true, .Outcome = Outcome::kNonStarting}}},
    {"MarkerlessEnd",
     {{.Payload = {0x10, 0x01}},
      {.Payload = {0x10, 0x02},
       .Marker = true,
       .Outcome = Outcome::kUnit,
       .Unit = {{0x02}},
       .Ts = 6000}}},
};

class VP8Test : public testing::TestWithParam<Case> {};

TEST_P(VP8Test, Steps) {
  test::RunCase([] { return VP8Depacketizer::Create(); }, GetParam());
}

// Each entry becomes a test of its own, so a new sequence needs only a new entry in kCases.
INSTANTIATE_TEST_SUITE_P(Packets, VP8Test, testing::ValuesIn(kCases), test::CaseName);

TEST(VP8, MalformedDescriptors) {
  // Each payload stops just before an octet that it needs. The last one is the payload of
  // ExtendedDescriptor without its final 0xaa: the descriptor is complete, and only the check for
  // remaining data can refuse it.
  const std::vector<Bytes> bad = {
      {},                                    // empty
      {0x10},                                // descriptor only
      {0x90},                                // X set, extension octet missing
      {0x90, 0x80},                          // picture ID missing
      {0x90, 0x80, 0x80},                    // 15-bit picture ID truncated
      {0x90, 0x40},                          // TL0PICIDX missing
      {0x90, 0x20},                          // TID octet missing
      {0x90, 0x10},                          // KEYIDX octet missing
      {0x90, 0xf0, 0x81, 0x23, 0x05, 0x40},  // everything but data
  };
  test::ExpectRejected([] { return VP8Depacketizer::Create(); }, bad);
}

}  // namespace
}  // namespace rtp
