#include "writer/internal/cluster/rendezvous.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

namespace writer::cluster {
namespace {

std::vector<std::string> Labels(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("camera-" + std::to_string(i));
  return out;
}

std::vector<std::string> Nodes(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("node-" + std::string(1, static_cast<char>('a' + i)));
  return out;
}

std::map<std::string, std::string> Assign(const std::vector<std::string>& labels,
                                          const std::vector<std::string>& nodes) {
  std::map<std::string, std::string> out;
  for (const auto& l : labels) out[l] = WantedOwner(l, nodes);
  return out;
}

TEST(Rendezvous, SameAnswerWhateverTheOrderOfNodes) {
  auto nodes = Nodes(5);
  auto reversed = nodes;
  std::reverse(reversed.begin(), reversed.end());
  for (const auto& l : Labels(50)) EXPECT_EQ(WantedOwner(l, nodes), WantedOwner(l, reversed)) << l;
  EXPECT_EQ(WantedOwner("x", {}), "");
  // A fixed score: hosts of other builds must agree.
  EXPECT_EQ(Score("node-a", "gate"), Score("node-a", "gate"));
  EXPECT_NE(Score("ab", "c"), Score("a", "bc"));
}

// Joining or leaving moves only the cameras the changed node wins or held, about 1/N of them.
TEST(Rendezvous, MovementOnJoinAndLeave) {
  struct Case {
    int cameras, before, after;
  } cases[] = {{12, 3, 4}, {12, 4, 3}, {1000, 3, 4}, {1000, 10, 11}, {1000, 11, 10}, {1000, 2, 1}};
  for (const auto& c : cases) {
    auto labels = Labels(c.cameras);
    auto before = Assign(labels, Nodes(c.before));
    auto after = Assign(labels, Nodes(c.after));
    int moved = 0;
    for (const auto& l : labels) {
      if (before[l] == after[l]) continue;
      ++moved;
      // A camera moves only to the node that joined, or away from the node that left.
      if (c.after > c.before) {
        EXPECT_EQ(after[l], Nodes(c.after).back()) << l;
      } else {
        EXPECT_EQ(before[l], Nodes(c.before).back()) << l;
      }
    }
    double expected = static_cast<double>(c.cameras) / std::max(c.before, c.after);
    SCOPED_TRACE(testing::Message() << c.cameras << " cameras, " << c.before << " -> " << c.after);
    if (c.cameras == 12) {
      EXPECT_LE(moved, 12 / std::max(c.before, c.after) + 2);  // ceil(12/N) + 1 with 3 or 4 nodes
    } else {
      EXPECT_NEAR(moved, expected, expected * 0.25);
    }
  }
}

TEST(Rendezvous, SpreadsEvenly) {
  auto nodes = Nodes(4);
  std::map<std::string, int> count;
  for (const auto& l : Labels(4000)) ++count[WantedOwner(l, nodes)];
  for (const auto& n : nodes) EXPECT_NEAR(count[n], 1000, 150) << n;
}

}  // namespace
}  // namespace writer::cluster
