#include "writer/internal/cluster/coordinator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

#include "support/etcd/memory_store.h"
#include "writer/internal/cluster/rendezvous.h"

namespace writer::cluster {
namespace {

using namespace std::chrono_literals;
using support::etcd::MemoryStore;
using TimePoint = support::Clock::TimePoint;

// Cameras of one node: they store a while after they start, as a session does after PLAY.
class FakeCameras : public CameraControl {
 public:
  explicit FakeCameras(const support::Clock& clock) : clock_(clock) {}
  void Start(const std::string& label) override {
    auto& c = cams_[label];
    if (c.Running) return;
    c.Running = true;
    c.Since = clock_.Now();
    ++starts_;
  }
  void Stop(const std::string& label) override { cams_[label].Running = false; }
  // How long a started camera takes to store its first unit.
  void SetStartDelay(support::Clock::Duration d) { delay_ = d; }
  bool Storing(const std::string& label) const override {
    auto it = cams_.find(label);
    return it != cams_.end() && it->second.Running && clock_.Now() - it->second.Since >= delay_;
  }
  void Die() {
    for (auto& [l, c] : cams_) c.Running = false;
  }
  int Starts() const { return starts_; }

 private:
  struct Cam {
    bool Running = false;
    TimePoint Since;
  };
  const support::Clock& clock_;
  std::map<std::string, Cam> cams_;
  int starts_ = 0;
  support::Clock::Duration delay_ = 500ms;
};

// Several nodes on one store and one hand clock; every step ticks the live nodes and measures,
// per camera, the time nobody stored it (gaps) and the time two nodes did (overlaps).
class Cluster : public PeerProbe {
 public:
  explicit Cluster(int cameras) {
    for (int i = 0; i < cameras; ++i) labels_.push_back("cam-" + std::to_string(i));
  }

  void Add(const std::string& name, bool probe = true) {
    auto n = std::make_unique<Node>(store_, clock_);
    n->Name = name;
    NodeSettings s{.Name = name, .Advertise = "http://" + name + ":9120"};
    n->Coord = std::make_unique<Coordinator>(*n->View, n->Cams, clock_, s, probe ? this : nullptr);
    n->Coord->SetCameras(labels_);
    nodes_.push_back(std::move(n));
  }
  Coordinator& Coord(const std::string& name) { return *node(name).Coord; }
  void Kill(const std::string& name) {
    node(name).Alive = false;
    node(name).Cams.Die();
  }
  void Cut(const std::string& name, bool cut) {
    node(name).View->Cut(cut);
    node(name).CutOff = cut;
  }
  void StoreUp(bool up) { store_.SetReachable(up); }
  // Adds the nodes, lets them settle, and starts measuring; returns who stores what.
  std::map<std::string, std::vector<std::string>> Settled(std::initializer_list<const char*> names,
                                                          bool probe = true) {
    for (auto n : names) Add(n, probe);
    Run(std::chrono::seconds(5));
    ResetFigures();
    return Storing();
  }

  bool SeesStore(const Member& peer) override {
    for (auto& n : nodes_) {
      if (n->Name == peer.Name) return n->Alive && !n->CutOff && storeUp();
    }
    return false;
  }

  // Runs for d in steps of 250 ms; measuring starts once every camera was stored once.
  void Run(support::Clock::Duration d) {
    for (auto end = clock_.Monotonic() + d; clock_.Monotonic() < end;) {
      for (auto& n : nodes_) {
        if (n->Alive) n->Coord->Tick();
      }
      measure(250ms);
      clock_.Advance(250ms);
    }
  }

  // The worst single gap and overlap of a camera, and the total over all cameras.
  struct Figures {
    support::Clock::Duration WorstGap{}, WorstOverlap{};
  };
  Figures Of(const std::string& label) const { return figures_.at(label); }
  Figures Worst() const {
    Figures w;
    for (const auto& [l, f] : figures_) {
      w.WorstGap = std::max(w.WorstGap, f.WorstGap);
      w.WorstOverlap = std::max(w.WorstOverlap, f.WorstOverlap);
    }
    return w;
  }
  // Starts measuring anew; a camera stored before counts its gaps from now on.
  void ResetFigures() {
    figures_.clear();
    for (auto& [l, r] : runs_) r.Gap = r.Overlap = 0ns;
  }

  // Who stores each camera now.
  std::map<std::string, std::vector<std::string>> Storing() const {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& l : labels_) {
      out[l];
      for (const auto& n : nodes_) {
        if (n->Alive && n->Cams.Storing(l)) out[l].push_back(n->Name);
      }
    }
    return out;
  }
  std::map<std::string, std::string> Owners() {
    std::map<std::string, std::string> out;
    for (const auto& n : nodes_) {
      if (!n->Alive) continue;
      for (const auto& l : n->Coord->Owned()) out[l] += (out[l].empty() ? "" : ",") + n->Name;
    }
    return out;
  }
  const std::vector<std::string>& Labels() const { return labels_; }
  FakeCameras& Cams(const std::string& name) { return node(name).Cams; }

 private:
  struct Node {
    Node(MemoryStore& store, const support::Clock& clock)
        : View(std::make_unique<MemoryStore::Partitioned>(store)), Cams(clock) {}
    std::string Name;
    std::unique_ptr<MemoryStore::Partitioned> View;
    FakeCameras Cams;
    std::unique_ptr<Coordinator> Coord;
    bool Alive = true;
    bool CutOff = false;
  };
  struct Streak {
    bool Seen = false;
    support::Clock::Duration Gap{}, Overlap{};
  };
  Node& node(const std::string& name) {
    for (auto& n : nodes_) {
      if (n->Name == name) return *n;
    }
    throw std::logic_error("no node " + name);
  }
  bool storeUp() {
    auto probe = store_.List("/");
    return probe.has_value();
  }
  void measure(support::Clock::Duration step) {
    for (const auto& [label, who] : Storing()) {
      auto& run = runs_[label];
      auto& fig = figures_[label];
      if (!who.empty()) run.Seen = true;
      if (!run.Seen) continue;
      run.Gap = who.empty() ? run.Gap + step : 0ns;
      run.Overlap = who.size() > 1 ? run.Overlap + step : 0ns;
      fig.WorstGap = std::max(fig.WorstGap, run.Gap);
      fig.WorstOverlap = std::max(fig.WorstOverlap, run.Overlap);
    }
  }

  // 12:00:20 local: the first boundary comes 40 s in.
  support::ManualClock clock_{
      TimePoint(std::chrono::sys_days{std::chrono::January / 2 / 2027} + 12h + 20s)};
  MemoryStore store_{clock_};
  std::vector<std::string> labels_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::map<std::string, Streak> runs_;
  std::map<std::string, Figures> figures_;
};

void ExpectExactlyOne(Cluster& c) {
  auto owners = c.Owners();
  for (const auto& [label, who] : c.Storing()) {
    EXPECT_EQ(who.size(), 1u) << label;
    EXPECT_EQ(owners[label].find(','), std::string::npos) << label << " owned by " << owners[label];
    if (!who.empty()) {
      EXPECT_EQ(owners[label], who[0]) << label;
    }
  }
}

TEST(Coordinator, EveryCameraOnExactlyOneNodeAsHashed) {
  Cluster c(12);
  for (auto n : {"a", "b", "c"}) c.Add(n);
  c.Run(5s);
  ExpectExactlyOne(c);
  std::vector<std::string> nodes{"a", "b", "c"};
  for (const auto& [label, who] : c.Storing()) {
    ASSERT_FALSE(who.empty());
    EXPECT_EQ(who[0], WantedOwner(label, nodes)) << label;
  }
}

TEST(Coordinator, DeadNodesCamerasRecordAgainWithinTheLease) {
  Cluster c(12);
  auto before = c.Settled({"a", "b", "c"});
  c.Kill("b");
  c.Run(30s);
  ExpectExactlyOne(c);
  for (const auto& [label, who] : before) {
    auto f = c.Of(label);
    if (who[0] == "b") {
      // Lease of 10 s, ticks of 250 ms, half a second until the new session stores.
      EXPECT_LE(f.WorstGap, 12s) << label;
      EXPECT_GT(f.WorstGap, 5s) << label;  // not before b's lease could have run out
    } else {
      EXPECT_EQ(f.WorstGap, 0s) << label;
      EXPECT_EQ(f.WorstOverlap, 0s) << label;
    }
  }
}

TEST(Coordinator, JoiningNodeTakesItsCamerasAtABoundaryWithoutAGap) {
  // A new session that stores half a second after its start, before the boundary; and one that
  // stores only after it (a long group of pictures): the old owner then stops at once, not a
  // minute later.
  for (auto delay : {500ms, 5000ms}) {
    SCOPED_TRACE(delay.count());
    Cluster c(12);
    auto before = c.Settled({"a", "b", "c"});
    c.Add("d");
    c.Cams("d").SetStartDelay(delay);
    c.Run(100s);  // past the next two boundaries
    ExpectExactlyOne(c);
    auto after = c.Storing();
    int moved = 0;
    for (const auto& label : c.Labels()) {
      if (before[label] != after[label]) {
        ++moved;
        EXPECT_EQ(after[label][0], "d") << label;
        EXPECT_LE(c.Of(label).WorstOverlap, 3500ms) << label;
        EXPECT_GT(c.Of(label).WorstOverlap, 0s) << label;  // make before break
      }
      EXPECT_EQ(c.Of(label).WorstGap, 0s) << label;
    }
    EXPECT_GE(moved, 1);
    EXPECT_LE(moved, 12 / 3 + 1);
  }
}

TEST(Coordinator, StoreOutage) {
  struct Case {
    const char* name;
    bool probe;
    support::Clock::Duration maxGap;
  } cases[] = {
      // Peers that see no store either: nobody can take a camera, so recording goes on.
      {"peers asked", true, 0s},
      // Without asking, the lease's deadline stops every camera until the store is back.
      {"no peers asked", false, 60s},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Cluster c(12);
    c.Settled({"a", "b", "c"}, k.probe);
    c.StoreUp(false);
    c.Run(60s);
    c.StoreUp(true);
    c.Run(15s);
    ExpectExactlyOne(c);
    EXPECT_LE(c.Worst().WorstGap, k.maxGap);
    EXPECT_EQ(c.Worst().WorstOverlap, 0s);
  }
}

TEST(Coordinator, PartitionedNodeStopsBeforeOthersTakeItsCameras) {
  Cluster c(12);
  auto before = c.Settled({"a", "b", "c"});
  c.Cut("a", true);
  c.Run(30s);
  // a stopped everything it owned; b and c record it all.
  for (const auto& [label, who] : c.Storing()) {
    ASSERT_EQ(who.size(), 1u) << label;
    EXPECT_NE(who[0], "a") << label;
  }
  EXPECT_EQ(c.Worst().WorstOverlap, 0s);
  EXPECT_LE(c.Worst().WorstGap, 12s);
  c.Cut("a", false);
  c.Run(100s);  // a rejoins and takes its cameras back at a boundary
  ExpectExactlyOne(c);
  EXPECT_EQ(c.Storing(), before);
}

TEST(Coordinator, RemovedCameraStopsAndFreesItsKey) {
  Cluster c(3);
  c.Add("a");
  c.Run(2s);
  c.Coord("a").SetCameras({"cam-0", "cam-1"});
  c.Run(1s);
  auto storing = c.Storing();
  EXPECT_TRUE(storing["cam-2"].empty());
  EXPECT_EQ(c.Coord("a").Owned(), (std::set<std::string>{"cam-0", "cam-1"}));
}

TEST(Coordinator, LeaveHandsCamerasOverAtOnce) {
  Cluster c(12);
  c.Settled({"a", "b"});
  c.Coord("a").Leave();
  c.Kill("a");
  c.Run(5s);
  ExpectExactlyOne(c);
  EXPECT_LE(c.Worst().WorstGap, 1s);
}

}  // namespace
}  // namespace writer::cluster
