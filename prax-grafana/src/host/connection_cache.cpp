#include "prax_grafana/host/connection_cache.hpp"

#include <exception>
#include <memory>

#include <boost/asio/this_coro.hpp>

#include <store_client/client.hpp>

namespace prax::grafana {

// Holds the cache's mutex; when the holder leaves by an exception the cache is marked
// poisoned, since the map may have been left half-updated.
class ConnectionCache::Lock {
 public:
  explicit Lock(ConnectionCache& cache) : cache_(cache), lock_(cache.mutex_), exceptions_(std::uncaught_exceptions()) {}
  ~Lock() {
    if (std::uncaught_exceptions() > exceptions_) cache_.poisoned_ = true;
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  bool poisoned() const noexcept { return cache_.poisoned_; }

 private:
  ConnectionCache& cache_;
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};

prax::Result<std::optional<prax::sorvik::DatasourceClient>> ConnectionCache::find(const CacheKey& key,
                                                                                  const ConnectionSnapshot& snapshot) {
  Lock lock(*this);
  if (lock.poisoned()) return prax::fail(kCacheUnavailableText);
  auto found = entries_.find(key);
  if (found == entries_.end() || !(found->second.snapshot == snapshot)) {
    return std::optional<prax::sorvik::DatasourceClient>();
  }
  return std::optional<prax::sorvik::DatasourceClient>(found->second.client);
}

prax::Result<void> ConnectionCache::store(CacheKey key, CachedConnection entry) {
  // The replaced or evicted entries are destroyed after the lock is released: dropping the
  // last clone of a client ends its store connection, which need not happen under the lock.
  std::optional<CachedConnection> replaced;
  std::optional<CachedConnection> evicted;
  {
    Lock lock(*this);
    if (lock.poisoned()) return prax::fail(kCacheUnavailableText);
    if (auto node = entries_.extract(key)) replaced.emplace(std::move(node.mapped()));
    if (entries_.size() >= kMaxEntries) {
      auto node = entries_.extract(entries_.begin());
      evicted.emplace(std::move(node.mapped()));
    }
    entries_.insert_or_assign(std::move(key), std::move(entry));
  }
  return {};
}

std::size_t ConnectionCache::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

bool ConnectionCache::contains(const CacheKey& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.contains(key);
}

void ConnectionCache::poison_for_testing() {
  std::lock_guard<std::mutex> lock(mutex_);
  poisoned_ = true;
}

boost::asio::awaitable<prax::Result<prax::sorvik::DatasourceClient>> datasource_connection(
    ConnectionCache& cache, const PluginContext& plugin_context) {
  if (!plugin_context.data_source) co_return prax::fail(kDatasourceMissingText);
  const DataSourceInstance& instance = *plugin_context.data_source;

  CacheKey key{plugin_context.org_id, instance.uid};
  ConnectionSnapshot snapshot{instance.settings.endpoint, instance.settings.tenant, instance.settings.bucket,
                              instance.secrets.client_secret, instance.last_updated};

  auto cached = cache.find(key, snapshot);
  if (!cached) co_return std::unexpected(std::move(cached.error()));
  if (*cached) co_return std::move(**cached);

  // The endpoint is left to connect_client: an empty or unusable one fails there.
  if (snapshot.tenant.empty() || snapshot.bucket.empty() || snapshot.client_secret.empty()) {
    co_return prax::fail(kConnectionFieldsRequiredText);
  }

  // Outside the lock: a slow endpoint never holds up other data sources.
  auto connected = co_await store_client::connect_client(snapshot.endpoint);
  if (!connected) co_return prax::fail(kCannotConnectText);

  // A new client has an empty slot: its first store call exchanges the secret afresh.
  // The executor is fetched in a statement of its own: g++ 12 copies the temporaries of a
  // full-expression that suspends bitwise, which leaves short strings pointing into the
  // coroutine frame.
  auto executor = co_await boost::asio::this_coro::executor;
  prax::sorvik::DatasourceClient client(
      std::move(*connected),
      prax::sorvik::DatasourceSettings{snapshot.endpoint, snapshot.tenant, snapshot.bucket, snapshot.client_secret},
      std::move(executor), cache.timings());
  auto stored = cache.store(std::move(key), CachedConnection{client, std::move(snapshot)});
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return client;
}

}  // namespace prax::grafana
