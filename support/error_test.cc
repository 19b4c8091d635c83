#include "support/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace support {
namespace {

const Error kSentinel("need more packets");

TEST(ErrorTest, WrapKeepsCauseReachableByIdentity) {
  Error wrapped = Wrap("decoding RTP packet error", kSentinel);
  EXPECT_EQ(wrapped.Text(), "decoding RTP packet error: need more packets");
  EXPECT_TRUE(wrapped.Is(kSentinel));
  Error twice = Wrap("outer", wrapped);
  EXPECT_EQ(twice.Text(), "outer: decoding RTP packet error: need more packets");
  EXPECT_TRUE(twice.Is(kSentinel));
  ASSERT_NE(twice.Cause(), nullptr);
  EXPECT_EQ(twice.Cause()->Text(), wrapped.Text());
}

TEST(ErrorTest, SameTextIsNotSameError) {
  Error lookalike("need more packets");
  EXPECT_FALSE(lookalike.Is(kSentinel));
  EXPECT_FALSE(Wrap("x", lookalike).Is(kSentinel));
  Error copy = kSentinel;
  EXPECT_TRUE(copy.Is(kSentinel));
}

// A detail is found through the chain by its type, the nearest first; a text that merely reads
// like one carries none.
TEST(ErrorTest, DetailIsFoundByTypeThroughTheChain) {
  struct Status {
    int Code;
  };
  struct Other {};
  Error inner = Error("bad status code: 404 (Not Found)").WithDetail(Status{404});
  EXPECT_EQ(inner.Text(), "bad status code: 404 (Not Found)");
  Error outer = Wrap("setup media error", inner);
  ASSERT_NE(outer.Find<Status>(), nullptr);
  EXPECT_EQ(outer.Find<Status>()->Code, 404);
  EXPECT_EQ(outer.Find<Other>(), nullptr);
  EXPECT_EQ(Error("bad status code: 404 (Not Found)").Find<Status>(), nullptr);
  Error nearer = Error("x", outer).WithDetail(Status{461});
  EXPECT_EQ(nearer.Find<Status>()->Code, 461);
  EXPECT_FALSE(inner.Is(Error("bad status code: 404 (Not Found)")));
}

TEST(ErrorTest, TextIsExactIncludingPercentAndLineFeed) {
  EXPECT_EQ(Error("mkdirall error: %w").Text(), "mkdirall error: %w");
  // A prefix made at run time is text, never a format (a literal with the verb does not compile);
  // a cause's closing line feed stays where it was.
  EXPECT_EQ(Wrap(std::string("bad unit %w"), Error("x\n")).Text(), "bad unit %w: x\n");
}

TEST(ErrorTest, SysErrorReadsLikeTheSystem) {
  EXPECT_EQ(SysError("open", "/nope", ENOENT).Text(), "open /nope: No such file or directory");
}

Status FailsWith(const Error& e) { return Fail(e); }
Status Propagates(const Error& e) {
  ORV_RETURN_IF_ERROR(FailsWith(e));
  return {};
}

TEST(ErrorTest, ReturnIfErrorPropagates) {
  auto s = Propagates(kSentinel);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(kSentinel));
}

}  // namespace
}  // namespace support
