/*
 * Runs the store against a real three-member cluster shared by the suite's tests, covering leases,
 * transactions, prefix listing and failover, and checks endpoint parsing without a cluster. The
 * tests keep to separate key prefixes because data stays in the cluster from one to the next.
 */
#include "support/etcd/etcd_store.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/etcd/etcd_testing.h"

namespace support::etcd {
namespace {

using namespace std::chrono_literals;

class EtcdStoreTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Three members keep a majority of two when one is stopped, which the failover test relies on.
    auto c = EtcdCluster::Start(3);
    ASSERT_TRUE(c) << c.error().Text();
    cluster_ = std::move(*c);
  }
  static void TearDownTestSuite() { cluster_.reset(); }
  static std::unique_ptr<EtcdCluster> cluster_;
};
std::unique_ptr<EtcdCluster> EtcdStoreTest::cluster_;

TEST_F(EtcdStoreTest, KeysLeasesAndTransactions) {
  EtcdStore s(cluster_->Endpoints(), 2s);
  auto lease = s.GrantLease(5s);
  ASSERT_TRUE(lease) << lease.error().Text();
  ASSERT_TRUE(s.Put("/t/nodes/a", "http://a", *lease));
  // Binary-safe keys and values, and a prefix range that stops at the prefix's end.
  ASSERT_TRUE(s.Put("/t/nodes/b\xff", std::string("v\0w", 3), 0));
  // Sorts after every key under "/t/nodes/", whose range ends at "/t/nodes0", so it must not be
  // listed.
  ASSERT_TRUE(s.Put("/t/nodet", "outside", 0));
  auto list = s.List("/t/nodes/");
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Value, "http://a");
  EXPECT_EQ((*list)[0].Lease, *lease);
  EXPECT_EQ((*list)[1].Key, "/t/nodes/b\xff");
  EXPECT_EQ((*list)[1].Value, std::string("v\0w", 3));

  auto first = s.CreateIfAbsent("/t/owners/cam", "a", *lease);
  // The key exists by now, so this succeeds as a request but reports false and leaves "a" in
  // place, as the deletions below confirm.
  auto second = s.CreateIfAbsent("/t/owners/cam", "b", *lease);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  auto wrong = s.DeleteIfValue("/t/owners/cam", "b");
  auto right = s.DeleteIfValue("/t/owners/cam", "a");
  ASSERT_TRUE(wrong && right);
  EXPECT_FALSE(*wrong);
  EXPECT_TRUE(*right);

  auto left = s.KeepAlive(*lease);
  ASSERT_TRUE(left) << left.error().Text();
  EXPECT_GT(*left, 0);
  ASSERT_TRUE(s.Revoke(*lease));
  auto gone = s.List("/t/nodes/a");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->empty());  // the lease took its key along
  auto expired = s.KeepAlive(*lease);
  ASSERT_TRUE(expired);
  EXPECT_EQ(*expired, 0);
}

TEST_F(EtcdStoreTest, ExpiredLeaseFreesItsKeys) {
  EtcdStore s(cluster_->Endpoints(), 2s);
  auto lease = s.GrantLease(2s);
  ASSERT_TRUE(lease);
  ASSERT_TRUE(s.Put("/e/owners/cam", "a", *lease));
  bool freed = false;
  // Up to 80 pauses of 100 ms give the 2 s lease at least 8 s to expire. A failed List counts as
  // not freed yet and is tried again.
  for (int i = 0; i < 80 && !freed; ++i) {  // etcd expires leases up to a second late
    std::this_thread::sleep_for(100ms);
    auto l = s.List("/e/owners/");
    freed = l && l->empty();
  }
  EXPECT_TRUE(freed);
}

TEST_F(EtcdStoreTest, AnswersWhileOneMemberIsDownAndFailsClearlyWhenAllAre) {
  EtcdStore s(cluster_->Endpoints(), 1s);
  // A new store asks endpoint 0 first, so stopping that member forces the Put to move on to the
  // next.
  cluster_->StopMember(0);
  auto put = s.Put("/f/k", "v", 0);
  EXPECT_TRUE(put) << put.error().Text();
  EtcdStore nowhere({"http://127.0.0.1:1"}, 500ms);
  auto list = nowhere.List("/");
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Text().starts_with("etcd unreachable: ")) << list.error().Text();
  // The cluster is shared, so the member is brought back for whatever test runs next.
  ASSERT_TRUE(cluster_->StartMember(0));
}

TEST(EtcdEndpoints, Parse) {
  auto ok = ParseEndpoints("http://a:2379/,https://b:2379");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"http://a:2379", "https://b:2379"}));
  // The first two hold no endpoint and the next two lack an http scheme; in the last, one bad
  // entry rejects the list although the first is good.
  for (auto bad : {"", ",", "a:2379", "ftp://a", "http://a,file:///etc/passwd"}) {
    EXPECT_FALSE(ParseEndpoints(bad)) << bad;
  }
}

}  // namespace
}  // namespace support::etcd
