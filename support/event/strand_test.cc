#include "support/event/strand.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace support::event {
namespace {

using namespace std::chrono_literals;

// Counts down to zero; waits are bounded.
class Countdown {
 public:
  explicit Countdown(int n) : n_(n) {}
  void Done() {
    std::lock_guard lock(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return n_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_;
};

// Opens once; waits are bounded.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

size_t ProcessThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(StrandTest, EachStrandRunsInOrderOneTaskAtATime) {
  constexpr int kStrands = 8;
  constexpr int kTasks = 300;
  StrandPool pool(4);
  struct Source {
    explicit Source(StrandPool& p) : S(p) {}
    Strand S;
    std::vector<int> Seen;  // only its tasks touch it
    std::atomic<bool> Busy{false};
    std::atomic<int> Overlaps{0};
  };
  std::vector<std::unique_ptr<Source>> sources;
  for (int i = 0; i < kStrands; ++i) sources.push_back(std::make_unique<Source>(pool));
  Countdown all(kStrands * kTasks);
  // Posted interleaved across strands, as packets of many cameras arrive.
  for (int t = 0; t < kTasks; ++t) {
    for (auto& s : sources) {
      Source* src = s.get();
      src->S.Post([src, t, &all] {
        if (src->Busy.exchange(true)) src->Overlaps.fetch_add(1);
        src->Seen.push_back(t);
        src->Busy.store(false);
        all.Done();
      });
    }
  }
  ASSERT_TRUE(all.Wait());
  std::vector<int> want(kTasks);
  for (int t = 0; t < kTasks; ++t) want[static_cast<size_t>(t)] = t;
  for (auto& s : sources) {
    s->S.Close();
    EXPECT_EQ(s->Overlaps.load(), 0);
    EXPECT_EQ(s->Seen, want);
  }
  EXPECT_LE(pool.Threads(), 4);
}

TEST(StrandTest, ThreadsStartAsNeededAndStayWithinThePool) {
  constexpr int kMax = 3;
  StrandPool pool(kMax);
  EXPECT_EQ(pool.Threads(), 0);
  {
    // Work one task at a time needs one thread.
    Strand s(pool);
    for (int i = 0; i < 5; ++i) {
      Countdown one(1);
      s.Post([&] { one.Done(); });
      ASSERT_TRUE(one.Wait());
    }
    EXPECT_EQ(pool.Threads(), 1);
  }
  // Many strands blocked at once: the others wait their turn instead of getting threads.
  const size_t before = ProcessThreads();
  constexpr int kStrands = 40;
  Gate gate;
  Countdown started(kMax), all(kStrands);
  std::vector<std::unique_ptr<Strand>> strands;
  std::atomic<int> running{0};
  for (int i = 0; i < kStrands; ++i) {
    strands.push_back(std::make_unique<Strand>(pool));
    strands.back()->Post([&] {
      if (running.fetch_add(1) < kMax) started.Done();
      gate.Wait();
      all.Done();
    });
  }
  ASSERT_TRUE(started.Wait());
  EXPECT_EQ(pool.Threads(), kMax);
  EXPECT_LE(ProcessThreads(), before + kMax - 1);  // one was there already
  gate.Open();
  ASSERT_TRUE(all.Wait());
  EXPECT_EQ(running.load(), kStrands);
}

TEST(StrandTest, CloseDropsWhatWaitsAndWaitsForWhatRuns) {
  StrandPool pool(1);
  auto s = std::make_unique<Strand>(pool);
  Gate entered, release;
  std::atomic<bool> firstEnded{false}, secondRan{false};
  s->Post([&] {
    entered.Open();
    release.Wait();
    firstEnded.store(true);
  });
  s->Post([&] { secondRan.store(true); });
  ASSERT_TRUE(entered.Wait());
  auto closed = std::async(std::launch::async, [&] { s->Close(); });
  EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout);  // the first task still runs
  release.Open();
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(firstEnded.load());
  s->Post([&] { secondRan.store(true); });  // dropped: closed
  s.reset();
  // The pool's one thread is free for others, and the closed strand's tasks never ran.
  Strand other(pool);
  Countdown done(1);
  other.Post([&] { done.Done(); });
  ASSERT_TRUE(done.Wait());
  EXPECT_FALSE(secondRan.load());
}

TEST(StrandTest, CloseFromItsOwnTaskDoesNotWaitForItself) {
  StrandPool pool(2);
  Strand s(pool);
  Countdown done(1);
  std::atomic<bool> laterRan{false};
  s.Post([&] {
    s.Post([&] { laterRan.store(true); });
    s.Close();
    done.Done();
  });
  ASSERT_TRUE(done.Wait());
  s.Close();  // the second time from outside: nothing runs, nothing to wait for
  EXPECT_FALSE(laterRan.load());
}

// What an owner's tasks use goes with the owner: closing the strand first means no task touches
// it afterwards (the sanitizer build shows a use after free otherwise).
TEST(StrandTest, OwnerReleasedWithWorkQueued) {
  StrandPool pool(2);
  for (int round = 0; round < 50; ++round) {
    struct Owner {
      explicit Owner(StrandPool& p) : S(p) {}
      ~Owner() { S.Close(); }
      std::vector<int> Data = std::vector<int>(64, 1);
      Strand S;
    };
    auto owner = std::make_unique<Owner>(pool);
    for (int i = 0; i < 100; ++i) {
      Owner* o = owner.get();
      owner->S.Post([o] {
        int sum = 0;
        for (int v : o->Data) sum += v;
        o->Data[0] = sum;
      });
    }
    owner.reset();
  }
}

}  // namespace
}  // namespace support::event
