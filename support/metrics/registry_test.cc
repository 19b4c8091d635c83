/*
 * Checks a gauge's arithmetic under concurrent writers, then how a registry accepts, refuses and
 * orders gauges. Register returns a value that tests true on success and otherwise carries an
 * error, whose text is compared exactly.
 */
#include "support/metrics/registry.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/metrics/gauge.h"

namespace support::metrics {
namespace {

TEST(Gauge, AddSubSetAreAtomic) {
  Gauge g("g", "A gauge.");
  EXPECT_EQ(g.Value(), 0);
  {
    // Leaving the inner block destroys the jthreads, which joins them, so the value is read after
    // every update has landed.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 8; ++t) {
      tasks.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) {
          g.Inc();
          g.Add(2);
          g.Sub(2);
        }
      });
    }
  }
  // 8 threads make 1000 Inc calls each; every Add(2) is cancelled by its Sub(2), so a single lost
  // update would shift the total.
  EXPECT_EQ(g.Value(), 8000);
  g.Dec();
  EXPECT_EQ(g.Value(), 7999);
  g.Set(-1.5);
  ASSERT_EQ(g.Collect().size(), 1u);
  EXPECT_EQ(g.Collect()[0].Samples.at(0).Value, -1.5);
  EXPECT_EQ(g.Collect()[0].Type, MetricType::kGauge);
}

TEST(Registry, GathersSortedByName) {
  // b is registered first, so the expected order cannot come from insertion.
  Gauge b("b_value", "B."), a("a_value", "A.");
  Registry r;
  ASSERT_TRUE(r.Register(b));
  ASSERT_TRUE(r.Register(a));
  auto families = r.Gather();
  ASSERT_EQ(families.size(), 2u);
  EXPECT_EQ(families[0].Name, "a_value");
  EXPECT_EQ(families[1].Name, "b_value");
}

TEST(Registry, RefusesDuplicateAndInvalidNames) {
  struct Case {
    const char* Name;
    const char* Error;
  };
  const Case cases[] = {
      {"taken", "duplicate metric name \"taken\""},
      {"", "invalid metric name \"\""},
      {"9lives", "invalid metric name \"9lives\""},
      {"has-dash", "invalid metric name \"has-dash\""},
  };
  Gauge taken("taken", "T.");
  Registry r;
  ASSERT_TRUE(r.Register(taken));
  for (const Case& c : cases) {
    auto s = r.Register(std::make_unique<Gauge>(c.Name, "X."));
    ASSERT_FALSE(s) << c.Name;
    EXPECT_EQ(s.error().Text(), c.Error);
  }
  // The refused gauges left nothing behind.
  EXPECT_EQ(r.Gather().size(), 1u);
  EXPECT_TRUE(r.Register(std::make_unique<Gauge>("ns:sub_name", "Colons are allowed.")));
}

}  // namespace
}  // namespace support::metrics
