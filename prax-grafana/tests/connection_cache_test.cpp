/*
 * Drives datasource_connection against a plaintext test store and checks when the cache returns
 * the client it already has, builds a new one or refuses. Tests tell clients apart by their slot:
 * the same slot means a hit, another slot a rebuild. Entries are keyed by organisation id and data
 * source uid, so changed settings replace the entry under their key, while a new key adds one, up
 * to 32. The fixture gives each test its own store and an empty cache.
 */
#include "prax_grafana/host/connection_cache.hpp"

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include "plugin_test_support.hpp"
#include "testing_store/store_server.hpp"

namespace prax::grafana {
namespace {

using test::plugin_context;
using test::run_with_deadline;

class ConnectionCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::store::StoreServer::start(testing::store::StoreServerOptions::plaintext());
    ASSERT_TRUE(started) << started.error();
    store_ = std::move(*started);
  }

  // A missed deadline gets an error text of its own, so a test that compares messages cannot
  // mistake a hang for one of the refusals it expects.
  prax::Result<prax::sorvik::DatasourceClient> connect(const PluginContext& context) {
    auto outcome = run_with_deadline(datasource_connection(cache_, context));
    if (!outcome) return std::unexpected(prax::Error("datasource_connection did not finish in time"));
    return std::move(*outcome);
  }

  std::string endpoint() const { return store_->endpoint(); }

  std::unique_ptr<testing::store::StoreServer> store_;
  ConnectionCache cache_;
};

// The error may be read only from a failed result, so a success prints a fixed marker instead.
std::string error_text(const prax::Result<prax::sorvik::DatasourceClient>& result) {
  return result ? std::string("<connected>") : result.error().message();
}

TEST_F(ConnectionCacheTest, UnchangedSettingsShareOneClientAndSlot) {
  auto first = connect(plugin_context(endpoint()));
  ASSERT_TRUE(first) << error_text(first);
  auto second = connect(plugin_context(endpoint()));
  ASSERT_TRUE(second) << error_text(second);
  EXPECT_EQ(first->slot(), second->slot());
  EXPECT_EQ(first->client().channel(), second->client().channel());
  EXPECT_EQ(first->settings().tenant, "tenant-a");
  EXPECT_EQ(first->settings().client_secret, "s3cret");
  EXPECT_EQ(cache_.size(), 1u);
}

TEST_F(ConnectionCacheTest, EveryChangedValueBuildsANewClientInPlaceOfTheOld) {
  auto original = connect(plugin_context(endpoint()));
  ASSERT_TRUE(original) << error_text(original);

  struct Case {
    const char* what;
    PluginContext context;
  };
  // Each case differs from the one before it as well as from the original, because the single
  // entry always holds the latest settings. The first case shows that a different last number is
  // enough for a rebuild, and the last one reaches the same store through another spelling of its
  // address.
  std::vector<Case> cases{
      {"saved again", plugin_context(endpoint(), "tenant-a", "metrics", "s3cret", 1, "ds-1", 1'700'000'000'001)},
      {"tenant", plugin_context(endpoint(), "tenant-b")},
      {"bucket", plugin_context(endpoint(), "tenant-a", "other")},
      {"secret", plugin_context(endpoint(), "tenant-a", "metrics", "new-secret")},
      {"endpoint", plugin_context("http://127.0.0.1:" + std::to_string(store_->port()) + "/")},
  };
  auto previous_slot = original->slot();
  for (auto& c : cases) {
    auto rebuilt = connect(c.context);
    ASSERT_TRUE(rebuilt) << c.what << ": " << error_text(rebuilt);
    EXPECT_NE(rebuilt->slot(), previous_slot) << c.what;
    EXPECT_FALSE(rebuilt->slot()->cached.has_value()) << c.what << ": a new client starts without a connection";
    EXPECT_EQ(cache_.size(), 1u) << c.what << ": the old entry is replaced, not kept beside the new one";
    // The new entry is the one that hits now.
    auto again = connect(c.context);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->slot(), rebuilt->slot()) << c.what;
    // Moves the comparison forward, so the next rebuild is checked against the client it replaces
    // and not just against the first one.
    previous_slot = rebuilt->slot();
  }
}

// All connection settings are equal here and only the organisation differs, so a cache keyed by
// uid alone would return the first slot again and hold one entry.
TEST_F(ConnectionCacheTest, SameUidUnderTwoOrganisationsGivesTwoEntries) {
  auto first = connect(plugin_context(endpoint(), "tenant-a", "metrics", "s3cret", 1, "shared"));
  auto second = connect(plugin_context(endpoint(), "tenant-a", "metrics", "s3cret", 2, "shared"));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->slot(), second->slot());
  EXPECT_EQ(cache_.size(), 2u);
}

TEST_F(ConnectionCacheTest, FailuresCarryTheirFixedTextsAndLeaveNoEntry) {
  const std::string ok = endpoint();
  struct Case {
    const char* what;
    PluginContext context;
    std::string_view text;
  };
  PluginContext no_instance;
  no_instance.org_id = 1;
  // The order of the checks shows in the second case: with both tenant and endpoint empty, the
  // text about required fields wins, although an empty endpoint alone gives the cannot-connect
  // text.
  std::vector<Case> cases{
      {"no instance", no_instance, kDatasourceMissingText},
      {"empty tenant, empty endpoint", plugin_context("", ""), kConnectionFieldsRequiredText},
      {"empty tenant", plugin_context(ok, ""), kConnectionFieldsRequiredText},
      {"empty bucket", plugin_context(ok, "tenant-a", ""), kConnectionFieldsRequiredText},
      {"empty secret", plugin_context(ok, "tenant-a", "metrics", ""), kConnectionFieldsRequiredText},
      {"empty endpoint", plugin_context(""), kCannotConnectText},
      {"unparsable endpoint", plugin_context("not a uri ::"), kCannotConnectText},
      {"plain http to a host name", plugin_context("http://example.com:443"), kCannotConnectText},
  };
  for (auto& c : cases) {
    auto result = connect(c.context);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().message(), c.text) << c.what;
    EXPECT_EQ(result.error().cause(), nullptr) << c.what << ": the cause is dropped";
  }
  EXPECT_EQ(cache_.size(), 0u);
  // The store is running throughout, so a count of zero shows that none of these refusals got as
  // far as a credential exchange.
  EXPECT_EQ(store_->exchange_count(), 0u);
}

// The failing settings belong to the same key as the cached entry. Getting the original slot back
// afterwards shows that an entry gives way only to a client that was actually built.
TEST_F(ConnectionCacheTest, AFailedRebuildKeepsTheOlderEntryForItsSettings) {
  auto original = connect(plugin_context(endpoint()));
  ASSERT_TRUE(original);
  auto failed = connect(plugin_context("http://example.com:443"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), kCannotConnectText);
  auto again = connect(plugin_context(endpoint()));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->slot(), original->slot());
}

// The second attempt shows that a refused call does not clear the poisoned state.
TEST_F(ConnectionCacheTest, APoisonedCacheRefusesEveryCall) {
  cache_.poison_for_testing();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto result = connect(plugin_context(endpoint()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), kCacheUnavailableText);
  }
}

TEST_F(ConnectionCacheTest, AMissFor33rdDataSourceEvictsTheSmallestKey) {
  // The uid is the same for all 32 entries, so the organisation id alone orders them and {1, "ds"}
  // is the smallest key.
  for (int org = 1; org <= 32; ++org) {
    auto result = connect(plugin_context(endpoint(), "tenant-a", "metrics", "s3cret", org, "ds"));
    ASSERT_TRUE(result) << org;
  }
  ASSERT_EQ(cache_.size(), 32u);
  // Replacing an existing key evicts nothing.
  ASSERT_TRUE(connect(plugin_context(endpoint(), "tenant-b", "metrics", "s3cret", 5, "ds")));
  EXPECT_EQ(cache_.size(), 32u);
  EXPECT_TRUE(cache_.contains({1, "ds"}));
  // A new key evicts the smallest existing one, however recently it was used, even when
  // the new key sorts below it.
  ASSERT_TRUE(connect(plugin_context(endpoint(), "tenant-a", "metrics", "s3cret", 1, "ds")));
  // The key {0, "zz"} sorts below all the others, so it would evict itself if room were made after
  // the insertion. Finding it present and {1, "ds"} gone shows that the victim is chosen among the
  // older entries.
  ASSERT_TRUE(connect(plugin_context(endpoint(), "tenant-a", "metrics", "s3cret", 0, "zz")));
  EXPECT_EQ(cache_.size(), 32u);
  EXPECT_FALSE(cache_.contains({1, "ds"}));
  EXPECT_TRUE(cache_.contains({0, "zz"}));
  EXPECT_TRUE(cache_.contains({2, "ds"}));
}

// The organisation id decides before the uid: -5 with "z" precedes 1 with "a". Compared as
// unsigned, -5 would sort last. A uid that is a prefix of another, such as "a" of "ab", comes
// first.
TEST(CacheKeyOrderTest, OrganisationIdIsSignedAndUidsCompareByBytes) {
  EXPECT_LT((CacheKey{-5, "z"}), (CacheKey{1, "a"}));
  EXPECT_LT((CacheKey{1, "a"}), (CacheKey{1, "ab"}));
  EXPECT_LT((CacheKey{1, "Z"}), (CacheKey{1, "a"}));
  // Bytes above 0x7f sort after ASCII, as unsigned bytes do.
  EXPECT_LT((CacheKey{1, "z"}), (CacheKey{1, "\xc3\xa9"}));
}

}  // namespace
}  // namespace prax::grafana
