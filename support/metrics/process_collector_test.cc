/*
 * Checks the collectors against a made-up /proc tree, where exact values are known and files can
 * be broken one at a time, and then against the live process, where only bounds can be tested.
 * FakeProc lays down a complete, valid tree in a temporary directory, and a test overwrites or
 * removes a file before it collects. Results are turned into a map by name so that each check can
 * pick out its family. The numbers in the tree and those in the first test belong together and
 * must change together.
 */
#include "support/metrics/process_collector.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/metrics/runtime_collector.h"

namespace support::metrics {
namespace {

namespace fs = std::filesystem;

// emplace keeps the first family of a name, so a repeated name would not show up in the map.
std::map<std::string, MetricFamily> byName(const std::vector<MetricFamily>& families) {
  std::map<std::string, MetricFamily> out;
  for (const MetricFamily& f : families) out.emplace(f.Name, f);
  return out;
}

double value(const std::map<std::string, MetricFamily>& m, const std::string& name) {
  // Both at calls throw when the family or its sample is absent, which fails the test instead of
  // reading past the end.
  return m.at(name).Samples.at(0).Value;
}

// The full set of names, used both as the exact expected result and as the start from which the
// missing ones are worked out. A new process metric has to be added here too.
const std::set<std::string> kProcessNames = {"process_cpu_seconds_total",
                                             "process_open_fds",
                                             "process_max_fds",
                                             "process_virtual_memory_bytes",
                                             "process_virtual_memory_max_bytes",
                                             "process_resident_memory_bytes",
                                             "process_start_time_seconds",
                                             "process_network_receive_bytes_total",
                                             "process_network_transmit_bytes_total"};

// A /proc tree of our own, so broken files can be laid down on purpose.
class FakeProc {
 public:
  FakeProc() {
    std::string tmpl = (fs::temp_directory_path() / "proc-XXXXXX").string();
    // mkdtemp writes the unique name into its argument, so tmpl has to be a modifiable string.
    root_ = ::mkdtemp(tmpl.data());
    fs::create_directories(root_ / "self/fd");
    fs::create_directories(root_ / "self/net");
    // Three empty files stand for three open descriptors, since the collector counts the entries
    // and doesn't read them.
    for (const char* fd : {"0", "1", "2"}) Write(std::string("self/fd/") + fd, "");
    // The command holds blanks and a ")" to show the parse takes the last one.
    Write("self/stat",
          "4242 (odd) name) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 3 0 1000 "
          "123456789 100 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n");
    // The btime line has two fields among longer and unrelated lines, so finding it depends on its
    // name.
    Write("stat", "cpu  1 2 3 4\nbtime 1700000000\nprocesses 9\n");
    Write("self/limits",
          "Limit                     Soft Limit           Hard Limit           Units     \n"
          "Max cpu time              unlimited            unlimited            seconds   \n"
          "Max open files            1024                 524288               files     \n"
          "Max address space         unlimited            unlimited            bytes     \n");
    // The TcpExt pair comes first, so the parser has to pass over another section. In IpExt,
    // InNoRoutes stands before the wanted names, which shows that values are found by name and not
    // by a fixed place.
    Write("self/net/netstat",
          "TcpExt: SyncookiesSent SyncookiesRecv\nTcpExt: 0 0\n"
          "IpExt: InNoRoutes InOctets OutOctets\nIpExt: 0 5000 7000\n");
    // Threads is read by RuntimeCollector, which the last test points at this same tree.
    Write("self/status", "Name:\tx\nState:\tS\nThreads:\t7\nVmRSS:\t1 kB\n");
  }
  ~FakeProc() { fs::remove_all(root_); }

  void Write(const std::string& rel, const std::string& text) {
    // Truncation makes the new text replace the file's earlier content whole.
    std::ofstream(root_ / rel, std::ios::trunc) << text;
  }
  // remove_all takes a file or a whole directory, which the case that removes self/fd needs.
  void Remove(const std::string& rel) { fs::remove_all(root_ / rel); }
  std::string Root() const { return root_.string(); }

 private:
  fs::path root_;
};

TEST(ProcessCollector, ReadsEveryValueOfAFakeTree) {
  FakeProc proc;
  auto m = byName(ProcessCollector(proc.Root()).Collect());
  std::set<std::string> names;
  for (const auto& [name, f] : m) names.insert(name);
  // Comparing whole sets catches an unexpected extra family as well as a missing one.
  EXPECT_EQ(names, kProcessNames);

  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // 400 is utime 250 plus stime 150 from self/stat. Dividing by the system's own tick rate keeps
  // the test independent of the machine.
  EXPECT_DOUBLE_EQ(value(m, "process_cpu_seconds_total"), 400 / ticks);
  EXPECT_EQ(value(m, "process_virtual_memory_bytes"), 123456789);
  EXPECT_EQ(value(m, "process_resident_memory_bytes"), 100 * page);
  // 1000 is the start time in ticks from self/stat, added to the btime of the stat file.
  EXPECT_DOUBLE_EQ(value(m, "process_start_time_seconds"), 1700000000 + 1000 / ticks);
  EXPECT_EQ(value(m, "process_open_fds"), 3);
  EXPECT_EQ(value(m, "process_max_fds"), 1024);
  // The literal is rounded to a double just as the collector's value is, so exact comparison
  // works.
  EXPECT_EQ(value(m, "process_virtual_memory_max_bytes"), 18446744073709551615.0);
  EXPECT_EQ(value(m, "process_network_receive_bytes_total"), 5000);
  EXPECT_EQ(value(m, "process_network_transmit_bytes_total"), 7000);
  EXPECT_EQ(m.at("process_cpu_seconds_total").Type, MetricType::kCounter);
  EXPECT_EQ(m.at("process_network_receive_bytes_total").Type, MetricType::kCounter);
  EXPECT_EQ(m.at("process_open_fds").Type, MetricType::kGauge);
}

TEST(ProcessCollector, LeavesOutWhatCannotBeRead) {
  struct Case {
    const char* What;
    const char* File;
    const char* Text;  // nullptr removes the file
    std::set<std::string> Missing;
  };
  // These four share self/stat, so each way of spoiling that file must lose all of them at once.
  const std::set<std::string> fromStat = {
      "process_cpu_seconds_total", "process_virtual_memory_bytes", "process_resident_memory_bytes",
      "process_start_time_seconds"};
  const std::set<std::string> net = {"process_network_receive_bytes_total",
                                     "process_network_transmit_bytes_total"};
  // Each case spoils one file and names exactly what may go missing. "lots" sits at index 11 after
  // the command, the place of utime. In the limits case the address space line stays readable, so
  // only process_max_fds is lost. The short netstat case has three fields in its names line but
  // two in its values line.
  const Case cases[] = {
      {"stat cut short", "self/stat", "4242 (x) S 1 2 3\n", fromStat},
      {"stat without command end", "self/stat", "4242 x S 1", fromStat},
      {"stat with a word for utime", "self/stat",
       "1 (x) S 1 1 1 0 -1 0 0 0 0 0 lots 1 0 0 20 0 1 0 5 6 7 8\n", fromStat},
      {"stat missing", "self/stat", nullptr, fromStat},
      {"no boot time", "stat", "cpu 1 2 3\n", {"process_start_time_seconds"}},
      {"open files limit not a number",
       "self/limits",
       "Max open files            many                 many                 files\n"
       "Max address space         4096                 unlimited            bytes\n",
       {"process_max_fds"}},
      {"limits missing",
       "self/limits",
       nullptr,
       {"process_max_fds", "process_virtual_memory_max_bytes"}},
      {"netstat values short", "self/net/netstat", "IpExt: InOctets OutOctets\nIpExt: 5\n", net},
      {"netstat without IpExt", "self/net/netstat", "TcpExt: A\nTcpExt: 1\n", net},
      {"netstat missing", "self/net/netstat", nullptr, net},
      {"fd directory missing", "self/fd", nullptr, {"process_open_fds"}},
  };
  for (const Case& c : cases) {
    // A new tree for each case keeps the damage of one from reaching the next.
    FakeProc proc;
    if (c.Text == nullptr) {
      proc.Remove(c.File);
    } else {
      proc.Write(c.File, c.Text);
    }
    // Starting from all names and erasing those reported leaves the missing ones. Equality then
    // also proves that the families not named in the case survived.
    std::set<std::string> missing = kProcessNames;
    for (const MetricFamily& f : ProcessCollector(proc.Root()).Collect()) missing.erase(f.Name);
    EXPECT_EQ(missing, c.Missing) << c.What;
  }
}

TEST(ProcessCollector, ReadsThisProcess) {
  auto m = byName(ProcessCollector().Collect());
  for (const std::string& name : kProcessNames) EXPECT_TRUE(m.contains(name)) << name;
  // This expects standard input, output and error to be open in the test process.
  EXPECT_GE(value(m, "process_open_fds"), 3);
  EXPECT_GE(value(m, "process_max_fds"), value(m, "process_open_fds"));
  EXPECT_GT(value(m, "process_resident_memory_bytes"), 0);
  EXPECT_GE(value(m, "process_virtual_memory_bytes"), value(m, "process_resident_memory_bytes"));
  // 1e9 seconds falls in 2001, far above any time counted from boot, so this shows that the boot
  // time was added.
  EXPECT_GT(value(m, "process_start_time_seconds"), 1e9);
  // The extra second leaves room for rounding, as btime is given in whole seconds.
  EXPECT_LE(value(m, "process_start_time_seconds"), static_cast<double>(std::time(nullptr)) + 1);
}

TEST(RuntimeCollector, ThreadsFromStatusAndHeapFromAllocator) {
  FakeProc proc;
  auto fake = byName(RuntimeCollector(proc.Root()).Collect());
  EXPECT_EQ(value(fake, "process_threads"), 7);

  // A thread count that isn't a number must drop the family rather than report 0.
  proc.Write("self/status", "Name:\tx\nThreads:\tmany\n");
  EXPECT_FALSE(byName(RuntimeCollector(proc.Root()).Collect()).contains("process_threads"));

  // started makes sure the second thread is running before the collection, and done holds it there
  // until the collection is over. Both are declared before extra, so they outlive the thread that
  // uses them.
  std::latch started(1), done(1);
  std::jthread extra([&] {
    started.count_down();
    done.wait();
  });
  started.wait();
  auto live = byName(RuntimeCollector().Collect());
  // The thread must be released before the checks: a failed ASSERT returns at once, and the
  // jthread destructor would then wait forever for a thread still blocked on done.
  done.count_down();
  EXPECT_GE(value(live, "process_threads"), 2);
  for (const char* name :
       {"process_heap_inuse_bytes", "process_heap_free_bytes", "process_heap_sys_bytes"}) {
    // ASSERT stops here if the family is absent, before at would throw on the next line.
    ASSERT_TRUE(live.contains(name)) << name;
    EXPECT_EQ(live.at(name).Type, MetricType::kGauge);
  }
}

}  // namespace
}  // namespace support::metrics
