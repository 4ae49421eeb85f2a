// Eviction order of the bounded least-recently-used map behind the hot caches.
#include <gtest/gtest.h>

#include <string>

#include "cache/lru.hpp"

namespace velmora::cache {
namespace {

// Drives LruCache<int> through insert, get_cloned, contains and size to pin down its recency
// order. A hit or a replacing insert makes a key the newest, and a miss leaves the order alone.
// Inserting a new key into a full cache evicts only the oldest key and hands back its value, while
// replacing a key returns the old value and evicts nothing. A requested capacity of zero is
// expected to become one.
TEST(Lru, LookupRefreshesAnEntry) {
  LruCache<int> c(2);
  c.insert("a", 1);
  c.insert("b", 2);
  ASSERT_EQ(c.get_cloned("a"), 1);
  c.insert("c", 3);
  EXPECT_TRUE(c.contains("a"));
  EXPECT_FALSE(c.contains("b"));
  EXPECT_TRUE(c.contains("c"));
  EXPECT_EQ(c.size(), 2u);
}

TEST(Lru, ReplacingAKeyNeverEvictsAndReturnsTheOldValue) {
  LruCache<int> c(2);
  c.insert("a", 1);
  c.insert("b", 2);
  EXPECT_EQ(c.insert("a", 10), 1);
  EXPECT_EQ(c.size(), 2u);
  EXPECT_TRUE(c.contains("b"));
  EXPECT_EQ(c.get_cloned("a"), 10);
  EXPECT_EQ(c.insert("b", 20), 2);
  // Replacing "b" counted as its use: "a" is now the oldest.
  c.insert("c", 3);
  EXPECT_FALSE(c.contains("a"));
  EXPECT_TRUE(c.contains("b"));
}

TEST(Lru, MissChangesNothing) {
  LruCache<int> c(2);
  EXPECT_EQ(c.get_cloned("x"), std::nullopt);  // empty
  c.insert("a", 1);
  c.insert("b", 2);
  EXPECT_EQ(c.get_cloned("zzz"), std::nullopt);
  c.insert("c", 3);
  EXPECT_FALSE(c.contains("a"));  // still the oldest after the miss
  EXPECT_TRUE(c.contains("b"));
  EXPECT_TRUE(c.contains("c"));
}

TEST(Lru, CapacityZeroHoldsOneEntry) {
  LruCache<int> c(0);
  EXPECT_EQ(c.capacity(), 1u);
  EXPECT_EQ(c.get_cloned("a"), std::nullopt);
  c.insert("a", 1);
  c.insert("b", 2);
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c.get_cloned("b"), 2);
}

TEST(Lru, ExactlyOneEvictionPerInsertionAndTheEvictedValueIsHandedBack) {
  LruCache<int> c(3);
  for (int i = 0; i < 10; ++i) {
    const auto left = c.insert(std::to_string(i), i);
    // Capacity 3: inserts 0 to 2 fill the cache and return nullopt, then insert i evicts key i-3,
    // so i=3 returns 0 and i=9 returns 6.
    EXPECT_EQ(left, i < 3 ? std::nullopt : std::optional<int>(i - 3)) << i;
  }
  EXPECT_EQ(c.size(), 3u);
  for (const char* k : {"7", "8", "9"}) EXPECT_TRUE(c.contains(k)) << k;
}

}  // namespace
}  // namespace velmora::cache
