#pragma once

// One store client per data source, built on the first call that needs it and reused by
// every later call with the same settings. A data source saved again in the host, or with
// a changed endpoint, tenant, bucket or client secret, gets a new client (and so a new
// authenticated store connection); the cache never holds more than 32 clients.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "prax_grafana/host/plugin_model.hpp"
#include <backend/requests.hpp>
#include <prax_sorvik/datasource_client.hpp>
#include <prax_sorvik/error.hpp>

namespace prax::grafana {

// Outward text: keep byte for byte.
inline constexpr std::string_view kDatasourceMissingText = "datasource configuration is missing";
// Outward text: keep byte for byte.
inline constexpr std::string_view kCacheUnavailableText = "connection cache unavailable";
// Outward text: keep byte for byte.
inline constexpr std::string_view kConnectionFieldsRequiredText = "Sorvik connection fields are required";
// Outward text: keep byte for byte.
inline constexpr std::string_view kCannotConnectText = "cannot connect to Sorvik endpoint";

// (organisation id, data-source uid); ordered by id (signed), then by the uid's bytes.
struct CacheKey {
  std::int64_t org_id = 0;
  std::string uid;

  friend auto operator<=>(const CacheKey&, const CacheKey&) = default;
  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

// What a cached client was built from; a call hits the entry only when all of it is equal.
struct ConnectionSnapshot {
  std::string endpoint;
  std::string tenant;
  std::string bucket;
  std::string client_secret;
  platform::backend::HostTime updated{};

  friend bool operator==(const ConnectionSnapshot&, const ConnectionSnapshot&) = default;
};

struct CachedConnection {
  prax::sorvik::DatasourceClient client;
  ConnectionSnapshot snapshot;
};

// A blocking mutex around the ordered map of cached clients. The lock is held only for a
// lookup or a replacement, never while connecting and never across a suspension point.
// Like a poisoning mutex, the cache refuses all further use once an operation failed
// (threw) while holding the lock, since the map may then be half-updated.
class ConnectionCache {
 public:
  static constexpr std::size_t kMaxEntries = 32;

  // `timings` go to every client the cache builds (tests shorten the store's limits).
  explicit ConnectionCache(prax::sorvik::StoreTimings timings = {}) : timings_(std::move(timings)) {}
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;

  // A clone of the entry's client when the entry for `key` was built from exactly
  // `snapshot`; none on a miss (a stale entry stays in place). Error: the cache is poisoned.
  prax::Result<std::optional<prax::sorvik::DatasourceClient>> find(const CacheKey& key,
                                                                   const ConnectionSnapshot& snapshot);

  // Replaces the entry for `key`; when the cache then still holds kMaxEntries or more,
  // first evicts the entry with the smallest key. Error: the cache is poisoned (nothing
  // is stored).
  prax::Result<void> store(CacheKey key, CachedConnection entry);

  std::size_t size();
  bool contains(const CacheKey& key);

  const prax::sorvik::StoreTimings& timings() const noexcept { return timings_; }

  // Marks the cache as if a holder of its lock had failed. Tests only.
  void poison_for_testing();

 private:
  class Lock;

  const prax::sorvik::StoreTimings timings_;
  std::mutex mutex_;
  bool poisoned_ = false;
  std::map<CacheKey, CachedConnection> entries_;
};

// The store client for the call's data source: a clone of the cached one when its
// settings and last-updated time are unchanged, else a newly connected one, which is then
// cached. Completes with the client, or with an error value carrying one of the texts
// above (the cause, such as the HTTPS rule's text, is dropped). It suspends only while a
// new channel connects; cancelling it then drops the half-built client and caches nothing.
boost::asio::awaitable<prax::Result<prax::sorvik::DatasourceClient>> datasource_connection(
    ConnectionCache& cache, const PluginContext& plugin_context);

}  // namespace prax::grafana
