#include "support/event/loop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

namespace support::event {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until pred holds.
template <typename Pred>
bool eventually(Pred pred, Duration limit = 5s) {
  auto end = SteadyClock::now() + limit;
  while (!pred()) {
    if (SteadyClock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A bound UDP socket on loopback and a sender aimed at it.
struct UdpPair {
  int Rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int Tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in To{};
  UdpPair() {
    To.sin_family = AF_INET;
    To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(Rx, reinterpret_cast<sockaddr*>(&To), sizeof To);
    socklen_t len = sizeof To;
    ::getsockname(Rx, reinterpret_cast<sockaddr*>(&To), &len);
    SetReceiveBuffer(Rx, kReceiveBuffer);
  }
  ~UdpPair() {
    ::close(Rx);
    ::close(Tx);
  }
  void send(uint8_t v) {
    ::sendto(Tx, &v, 1, 0, reinterpret_cast<const sockaddr*>(&To), sizeof To);
  }
  // Reads every queued datagram; returns their first bytes.
  std::vector<uint8_t> drain() {
    std::vector<uint8_t> got;
    uint8_t b[64];
    while (::recv(Rx, b, sizeof b, 0) > 0) got.push_back(b[0]);
    return got;
  }
};

TEST(LoopTimerTest, OneShotsRunInTimeOrderPeriodicRepeatsUntilCancelled) {
  Loop loop;
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    order.push_back(std::move(s));
  };
  std::atomic<int> ticks{0};
  loop.After(30ms, [&] { note("late"); });
  loop.After(10ms, [&] { note("early"); });
  Loop::Id gone = loop.After(20ms, [&] { note("cancelled"); });
  loop.Cancel(gone);
  Loop::Id periodic = loop.After(
      1ms, [&] { ++ticks; }, 5ms);
  ASSERT_TRUE(eventually([&] { return ticks >= 3; }));
  loop.Cancel(periodic);
  int after = ticks;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == 2;
  }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks, after);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"early", "late"}));
}

TEST(LoopTimerTest, TimerMayCancelItselfAndScheduleAnother) {
  Loop loop;
  std::atomic<int> runs{0};
  std::promise<void> second;
  Loop::Id id = 0;
  std::mutex mu;
  std::unique_lock hold(mu);  // id is set before the timer reads it
  id = loop.After(
      1ms,
      [&] {
        std::lock_guard lock(mu);
        ++runs;
        loop.Cancel(id);
        loop.After(1ms, [&] { second.set_value(); });
      },
      1ms);
  hold.unlock();
  EXPECT_EQ(second.get_future().wait_for(5s), std::future_status::ready);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs, 1);
}

TEST(LoopTest, PostedTasksRunInOrderOnTheLoopThread) {
  Loop loop;
  std::vector<int> seen;
  std::promise<bool> done;
  for (int i = 0; i < 100; ++i) {
    loop.Post([&, i] { seen.push_back(i); });
  }
  loop.Post([&] { done.set_value(loop.InLoop()); });
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  std::vector<int> want(100);
  for (int i = 0; i < 100; ++i) want[static_cast<size_t>(i)] = i;
  EXPECT_EQ(seen, want);
  EXPECT_FALSE(loop.InLoop());
}

TEST(LoopWatchTest, DeliversReadinessUntilUnwatched) {
  Loop loop;
  UdpPair udp;
  std::mutex mu;
  std::vector<uint8_t> got;
  auto id = loop.Watch(udp.Rx, EPOLLIN, [&](uint32_t) {
    auto d = udp.drain();
    std::lock_guard lock(mu);
    got.insert(got.end(), d.begin(), d.end());
  });
  ASSERT_TRUE(id);
  for (uint8_t i = 0; i < 10; ++i) udp.send(i);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return got.size() == 10;
  }));
  loop.Unwatch(*id);
  udp.send(99);
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(got.size(), 10u);
  EXPECT_EQ(got.back(), 9);
  EXPECT_EQ(udp.drain(), std::vector<uint8_t>{99});  // left for whoever owns the socket now
}

// Unwatch from another thread must not return while the handler still runs: the caller is
// about to free what the handler uses.
// Also when the handler has unwatched itself first, as a handler does on a failed read: the
// owner's Unwatch must still wait before it frees what the handler uses.
TEST(LoopWatchTest, UnwatchWaitsForARunningHandler) {
  for (bool selfUnwatch : {false, true}) {
    SCOPED_TRACE(selfUnwatch ? "handler unwatched itself" : "handler running");
    Loop loop;
    UdpPair udp;
    std::promise<void> entered;
    std::atomic<bool> finished{false};
    std::atomic<Loop::Id> self{0};
    auto id = loop.Watch(udp.Rx, EPOLLIN, [&](uint32_t) {
      udp.drain();
      if (selfUnwatch) loop.Unwatch(self);
      entered.set_value();
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
    ASSERT_TRUE(id);
    self = *id;
    udp.send(1);
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
    loop.Unwatch(*id);
    EXPECT_TRUE(finished);
  }
}

// Packets sent one per millisecond must not wake the loop once each: a pass reads what piled
// up during the pause before it.
TEST(LoopWatchTest, CoalescesWakeUpsUnderLoad) {
  struct Case {
    Duration Coalesce;
    bool Coalesced;
  } cases[] = {{50ms, true}, {Duration::zero(), false}};
  for (const auto& c : cases) {
    LoopOptions o;
    o.Coalesce = c.Coalesce;
    Loop loop(o);
    UdpPair udp;
    std::atomic<int> calls{0}, received{0};
    auto id = loop.Watch(udp.Rx, EPOLLIN, [&](uint32_t) {
      ++calls;
      received += static_cast<int>(udp.drain().size());
    });
    ASSERT_TRUE(id);
    constexpr int kPackets = 200;
    for (int i = 0; i < kPackets; ++i) {
      udp.send(static_cast<uint8_t>(i));
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(eventually([&] { return received == kPackets; }));
    loop.Unwatch(*id);
    if (c.Coalesced) {
      EXPECT_LT(calls * 4, kPackets) << calls << " wake-ups";
    } else {
      EXPECT_GT(calls * 4, kPackets) << calls << " wake-ups";
    }
  }
}

// Threads start only for tasks that find every thread busy, never beyond the bound; the tasks
// beyond it wait their turn and all run.
TEST(WorkersTest, GrowsWithBlockedTasksUpToItsBoundThenQueues) {
  Workers workers(3);
  EXPECT_EQ(workers.Threads(), 0);
  std::promise<void> first;
  workers.Post([&] { first.set_value(); });
  first.get_future().wait();
  EXPECT_EQ(workers.Threads(), 1);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> blocked{0}, ran{0};
  for (int i = 0; i < 8; ++i) {
    workers.Post([&] {
      ++blocked;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
      ++ran;
    });
  }
  EXPECT_TRUE(eventually([&] { return blocked == 3; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(blocked, 3);
  EXPECT_EQ(workers.Threads(), 3);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(eventually([&] { return ran == 8; }));
  EXPECT_EQ(workers.Threads(), 3);
}

// Tasks of a lane limited below the thread count that block leave threads for the first lane;
// the blocked lane's queue runs once its tasks return.
TEST(WorkersTest, ALimitedLaneLeavesThreadsForTheFirst) {
  Workers workers(4, {4, 2});
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0}, ran{0};
  for (int i = 0; i < 5; ++i) {
    workers.Post(
        [&] {
          ++started;
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return release; });
          ++ran;
        },
        1);
  }
  EXPECT_TRUE(eventually([&] { return started == 2; }));
  for (int i = 0; i < 3; ++i) {
    std::promise<void> done;
    workers.Post([&] { done.set_value(); });
    EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready) << i;
  }
  EXPECT_EQ(started, 2);
  EXPECT_LE(workers.Threads(), 4);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(eventually([&] { return ran == 5; }));
}

TEST(ReadAvailableTest, TakesEverythingQueuedAndSeesTheClose) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  for (std::string_view part : {"abc", "def", "gh"}) {
    ASSERT_EQ(::write(sv[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
  }
  std::vector<uint8_t> buf(4);
  struct Step {
    size_t Bytes;
    std::string_view Text;
    bool Closed;
  } steps[] = {{4, "abcd", false}, {4, "efgh", false}, {0, "", false}, {0, "", true}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    if (i == 3) ::close(sv[1]);
    auto r = ReadAvailable(sv[0], buf);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->Bytes, steps[i].Bytes) << i;
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf.data()), r->Bytes), steps[i].Text) << i;
    EXPECT_EQ(r->Closed, steps[i].Closed) << i;
  }
  ::close(sv[0]);
}

}  // namespace
}  // namespace support::event
