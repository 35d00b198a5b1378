/*
 * Keeps built Apple and HTTP clients in one map per kind, all guarded by a single mutex. The typed
 * getters go through getOrCreateWith, which picks the map and wraps the builder, and end in
 * getOrCreate, where the type is erased to shared_ptr<void>. A miss takes the lock twice, once to
 * look up and once to store, with the build in between.
 */
#include "engine/core/client_cache.h"

#include "apple/apns.h"
#include "apple/asc.h"
#include "apple/portal.h"
#include "base/encoding.h"
#include "crypto/crypto.h"

namespace vellumar::engine {

// The parts "ab" and "c" are hashed as 2:ab, a zero byte, 1:c, a zero byte: nine bytes. An empty
// part still adds "0:" and its zero byte, so it changes the key.
std::string hashCacheKey(const std::vector<std::string>& parts) {
  std::string buf;
  for (const auto& p : parts) {
    buf += std::to_string(p.size());
    buf += ':';
    buf += p;
    buf += '\0';
  }
  return base::HexEncode(crypto::SHA256(buf));
}

void closeIdleClient(const net::Client* c) {
  if (c) c->CloseIdleConnections();
}

// Leaves the entries in place: callers hold mu_ and replace the map afterwards.
void appleClientCache::closeAll(kindMap& m) {
  for (auto& [k, e] : m) closeIdleClient(&e.conn);
}

base::Result<std::shared_ptr<void>> appleClientCache::getOrCreate(kindMap appleClientCache::*kind,
                                                                  const std::string& key,
                                                                  const std::function<base::Result<entry>()>& build) {
  {
    std::lock_guard lock(mu_);
    auto& m = this->*kind;
    if (auto it = m.find(key); it != m.end()) return it->second.client;
  }
  // Building may parse keys or read secrets: never under the lock.
  auto built = build();
  if (!built.ok()) return built.error();
  // The map may have changed while unlocked, so the key is looked up again before storing.
  std::lock_guard lock(mu_);
  auto& m = this->*kind;
  if (auto it = m.find(key); it != m.end()) {
    // Another request built one meanwhile: the first stored wins.
    closeIdleClient(&built->conn);
    return it->second.client;
  }
  // Checked only once an insert is certain: with 16 entries stored, a 17th key empties the map and
  // ends up alone in it.
  if (m.size() >= kMaxCachedClientsPerKind) {
    closeAll(m);
    m = kindMap();
  }
  // Copied first, because the move below empties built's pointer.
  auto client = built->client;
  m.emplace(key, std::move(*built));
  return client;
}

base::Result<std::shared_ptr<apple::ASC>> appleClientCache::getOrCreateASC(const std::string& key,
                                                                           const Builder<apple::ASC>& build) {
  return getOrCreateWith<apple::ASC>(key, build);
}

base::Result<std::shared_ptr<apple::Portal>> appleClientCache::getOrCreatePortal(
    const std::string& key, const Builder<apple::Portal>& build) {
  return getOrCreateWith<apple::Portal>(key, build);
}

base::Result<std::shared_ptr<apple::APNS>> appleClientCache::getOrCreateAPNS(const std::string& key,
                                                                             const Builder<apple::APNS>& build) {
  return getOrCreateWith<apple::APNS>(key, build);
}

base::Result<std::shared_ptr<apple::APNSCert>> appleClientCache::getOrCreateAPNSCert(
    const std::string& key, const Builder<apple::APNSCert>& build) {
  return getOrCreateWith<apple::APNSCert>(key, build);
}

base::Result<std::shared_ptr<net::Client>> appleClientCache::getOrCreateHTTP(const std::string& key,
                                                                             const Builder<net::Client>& build) {
  return getOrCreateWith<net::Client>(key, build);
}

// A build still running during this call stores its client afterwards, so the maps may not stay
// empty.
void appleClientCache::clear() {
  std::lock_guard lock(mu_);
  for (kindMap* m : {&asc_, &portal_, &apns_, &apnsCert_, &http_}) {
    closeAll(*m);
    *m = kindMap();
  }
}

// Callers pass the map by reference without reading it, so its size is read only under the lock.
size_t appleClientCache::sizeOf(const kindMap& m) const {
  std::lock_guard lock(mu_);
  return m.size();
}

size_t appleClientCache::sizeASC() const { return sizeOf(asc_); }
size_t appleClientCache::sizePortal() const { return sizeOf(portal_); }
size_t appleClientCache::sizeAPNS() const { return sizeOf(apns_); }
size_t appleClientCache::sizeAPNSCert() const { return sizeOf(apnsCert_); }
size_t appleClientCache::sizeHTTP() const { return sizeOf(http_); }

}  // namespace vellumar::engine
