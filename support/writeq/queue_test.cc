#include "support/writeq/queue.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>

namespace support::writeq {
namespace {

using namespace std::chrono_literals;

// A disk behind a buffer: a record puts its tag into the buffer and the file named by SwitchTo,
// EndBatch "writes" the buffer as one batch. With the gate closed EndBatch blocks until it
// opens: a disk that stalls.
class FakeDisk : public Sink {
 public:
  Work Record(uint8_t tag) {
    return [this, tag] {
      std::lock_guard lock(mu_);
      pending_.push_back(tag);
      files_[file_].push_back(tag);
    };
  }
  void EndBatch() override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    batches_.push_back(std::exchange(pending_, {}));
  }
  void SetGate(bool open) {
    std::lock_guard lock(mu_);
    open_ = open;
    cv_.notify_all();
  }
  // Waits (bounded) until n calls have begun.
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return entered_ >= n; });
  }
  // Runs on the writer thread, as a task.
  void SwitchTo(std::string f) {
    std::lock_guard lock(mu_);
    file_ = std::move(f);
  }
  std::vector<std::vector<uint8_t>> Batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  std::map<std::string, std::vector<uint8_t>> Files() {
    std::lock_guard lock(mu_);
    return files_;
  }
  std::vector<uint8_t> All() {
    std::vector<uint8_t> out;
    for (auto& b : Batches()) out.insert(out.end(), b.begin(), b.end());
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int entered_ = 0;
  std::string file_ = "first";
  std::vector<uint8_t> pending_;
  std::vector<std::vector<uint8_t>> batches_;
  std::map<std::string, std::vector<uint8_t>> files_;
};

// Opens the gate on the way out, so that a failed assertion does not leave a stream waiting
// for a stalled disk in its destructor.
struct Reopen {
  FakeDisk& Disk;
  ~Reopen() { Disk.SetGate(true); }
};

// A stream whose disk has stalled while writing its first record; the rest wait behind it.
struct Stalled {
  explicit Stalled(Limits l) : Pool(l) {
    Disk.SetGate(false);
    S = Pool.NewStream(Disk);
    S->Push(Pool.Settings().BatchBytes, Disk.Record(0));
    Started = Disk.WaitEntered(1);
  }
  support::writeq::Pool Pool;
  FakeDisk Disk;
  std::unique_ptr<Stream> S;
  support::writeq::Reopen Reopen{Disk};
  bool Started = false;
};

std::vector<uint8_t> tags(int from, int to) {
  std::vector<uint8_t> v;
  for (int i = from; i <= to; ++i) v.push_back(static_cast<uint8_t>(i));
  return v;
}

Limits limits(int threads = 1) {
  Limits l;
  l.Threads = threads;
  l.MaxDelay = 10s;  // tests that want a write ask for it
  return l;
}

TEST(WriteQueueTest, JoinsWaitingRecordsIntoLargeWritesInOrder) {
  Limits l = limits();
  l.BatchBytes = 8 * 1024;
  Pool pool(l);
  FakeDisk disk;
  disk.SetGate(false);
  auto s = pool.NewStream(disk);
  Reopen reopen{disk};
  s->Push(l.BatchBytes, disk.Record(0));
  ASSERT_TRUE(disk.WaitEntered(1));  // the first record is being written, the rest wait
  for (int i = 1; i <= 40; ++i) EXPECT_EQ(s->Push(1024, disk.Record(static_cast<uint8_t>(i))), 0u);
  disk.SetGate(true);
  s->Flush();
  EXPECT_EQ(disk.All(), tags(0, 40));
  auto batches = disk.Batches();
  ASSERT_EQ(batches.size(), 6u);  // the first, then the 40 that waited in writes of 8 KiB
  EXPECT_EQ(batches[0], tags(0, 0));
  for (size_t i = 1; i < batches.size(); ++i) EXPECT_EQ(batches[i].size(), 8u) << i;
  EXPECT_EQ(s->Stats().Written, 41u);
}

TEST(WriteQueueTest, ARecordWaitsAtMostMaxDelay) {
  Limits l = limits();
  l.MaxDelay = 20ms;
  Pool pool(l);
  FakeDisk disk;
  auto s = pool.NewStream(disk);
  s->Push(1024, disk.Record(7));
  EXPECT_TRUE(disk.WaitEntered(1));  // without Flush and far below a batch
  EXPECT_EQ(disk.All(), std::vector<uint8_t>{7});
}

// A task (a file swap) falls exactly between the records pushed before and after it, however
// the writer thread happens to cut the stream into batches.
TEST(WriteQueueTest, TasksRunBetweenTheRecordsAroundThem) {
  for (int threads : {0, 1, 3}) {
    Limits l = limits(threads);
    l.BatchBytes = 3 * 1024;
    Pool pool(l);
    FakeDisk disk;
    auto s = pool.NewStream(disk);
    std::map<std::string, std::vector<uint8_t>> want;
    std::string file = "first";
    for (int i = 0; i < 200; ++i) {
      if (i % 17 == 16) {
        file = "f" + std::to_string(i);
        s->Run([&disk, file] { disk.SwitchTo(file); });
      }
      s->Push(1024, disk.Record(static_cast<uint8_t>(i)));
      want[file].push_back(static_cast<uint8_t>(i));
    }
    s->Flush();
    EXPECT_EQ(disk.Files(), want) << threads << " threads";
  }
}

TEST(WriteQueueTest, WithoutThreadsEveryPushIsWrittenBeforeItReturns) {
  Pool pool(limits(0));
  FakeDisk disk;
  auto s = pool.NewStream(disk);
  for (int i = 0; i < 3; ++i) {
    s->Push(1024, disk.Record(static_cast<uint8_t>(i)));
    EXPECT_EQ(disk.All(), tags(0, i));
  }
  EXPECT_EQ(disk.Batches().size(), 3u);
}

// The disk stalls (a frozen file system): pushes go on at once, and once it comes back every
// record is written, in order, as long as the bound holds.
TEST(WriteQueueStallTest, ReceptionGoesOnAndNothingIsLostWithinTheBound) {
  Limits l = limits();
  l.BatchBytes = 1024;
  Stalled st(l);
  ASSERT_TRUE(st.Started);
  Pool& pool = st.Pool;
  FakeDisk& disk = st.Disk;
  auto& s = st.S;
  auto producer = std::async(std::launch::async, [&] {
    size_t dropped = 0;
    for (int i = 1; i <= 250; ++i)
      dropped += s->Push(64 * 1024, disk.Record(static_cast<uint8_t>(i)));
    return dropped;
  });
  ASSERT_EQ(producer.wait_for(5s), std::future_status::ready) << "a push waited for the disk";
  EXPECT_EQ(producer.get(), 0u);
  EXPECT_EQ(s->Stats().QueuedBytes, 1024u + 250 * 64 * 1024);
  disk.SetGate(true);
  s->Flush();
  EXPECT_EQ(disk.All(), tags(0, 250));
  EXPECT_EQ(s->Stats().Dropped, 0u);
  EXPECT_EQ(pool.QueuedBytes(), 0u);
}

TEST(WriteQueueStallTest, AFullQueueDropsItsOldestRecordsAndCountsThem) {
  struct Case {
    const char* Name;
    size_t StreamBytes, TotalBytes;
  } cases[] = {
      {"stream bound", 10 * 1024, size_t{1} << 30},
      {"pool bound", size_t{1} << 30, 10 * 1024},
  };
  for (const auto& c : cases) {
    Limits l = limits();
    l.StreamBytes = c.StreamBytes;
    l.TotalBytes = c.TotalBytes;
    l.BatchBytes = 1024;
    Stalled st(l);
    ASSERT_TRUE(st.Started) << c.Name;
    Pool& pool = st.Pool;
    FakeDisk& disk = st.Disk;
    auto& s = st.S;
    size_t dropped = 0;
    for (int i = 1; i <= 20; ++i) {
      dropped += s->Push(1024, disk.Record(static_cast<uint8_t>(i)));
      EXPECT_LE(s->Stats().QueuedBytes, 10u * 1024) << c.Name;
    }
    // 10 KiB hold the record being written and the nine newest.
    EXPECT_EQ(dropped, 11u) << c.Name;
    EXPECT_EQ(s->TakeDropped(), 11u) << c.Name;
    EXPECT_EQ(s->TakeDropped(), 0u) << c.Name;
    EXPECT_EQ(s->Push(11 * 1024, disk.Record(99)), 1u) << c.Name << ": larger than the bound alone";
    disk.SetGate(true);
    s->Flush();
    std::vector<uint8_t> want = tags(12, 20);
    want.insert(want.begin(), 0);
    EXPECT_EQ(disk.All(), want) << c.Name;
    EXPECT_EQ(pool.Dropped(), 12u) << c.Name;
  }
}

TEST(WriteQueueStallTest, AStalledStreamDoesNotHoldUpAnother) {
  Limits l = limits(2);
  l.BatchBytes = 1024;
  Pool pool(l);
  FakeDisk stalled, healthy;
  stalled.SetGate(false);
  auto a = pool.NewStream(stalled);
  auto b = pool.NewStream(healthy);
  Reopen reopen{stalled};
  a->Push(1024, stalled.Record(1));
  ASSERT_TRUE(stalled.WaitEntered(1));
  auto other = std::async(std::launch::async, [&] {
    for (int i = 0; i < 10; ++i) b->Push(1024, healthy.Record(static_cast<uint8_t>(i)));
    b->Flush();
  });
  EXPECT_EQ(other.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(healthy.All(), tags(0, 9));
}

TEST(WriteQueueTest, CloseRunsWhatWaitsAndTakesNoMore) {
  Pool pool(limits());
  FakeDisk disk;
  auto s = pool.NewStream(disk);
  s->Push(1024, disk.Record(1));
  s->Close();
  EXPECT_EQ(disk.All(), tags(1, 1));
  EXPECT_EQ(s->Push(1024, disk.Record(2)), 1u);
  EXPECT_EQ(disk.All(), tags(1, 1));
}

}  // namespace
}  // namespace support::writeq
