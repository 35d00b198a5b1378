// The engine's cache of Apple clients. Building a client is not free (an App
// Store Connect client parses its key and keeps a token cache, a portal
// client carries cookies and CSRF state, each owns a connection pool), so the
// same client is handed out again for the same credentials.
//
// An appleClientCache provides its own synchronization: it is safe for
// concurrent use from any number of request threads. Its lock is held only
// around map work, never while a client is built or talks to Apple. The
// clients it hands out are shared (shared_ptr): a client dropped from the
// cache stays usable by whoever still holds it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "net/client.h"

namespace vellumar::apple {
class ASC;
class Portal;
class APNS;
class APNSCert;
}  // namespace vellumar::apple

namespace vellumar::engine {

// SHA-256 (64 lower-case hex digits) over each part written as its byte
// length in decimal, ":", the bytes and one zero byte. The length prefix
// keeps ("ab","c") and ("a","bc") apart; the hash keeps keys, cookies and
// passwords out of the map keys.
std::string hashCacheKey(const std::vector<std::string>& parts);

// Past this many entries a kind's map is emptied whole on the next insert.
inline constexpr size_t kMaxCachedClientsPerKind = 16;

class appleClientCache {
 public:
  template <class T>
  using Builder = std::function<base::Result<std::shared_ptr<T>>()>;

  // The cached client of the key, else the one build makes (outside the
  // lock). When two callers miss at once both build; the first one stored
  // wins and the other's connections are closed. A build error is returned
  // and nothing is cached.
  base::Result<std::shared_ptr<apple::ASC>> getOrCreateASC(const std::string& key, const Builder<apple::ASC>& build);
  base::Result<std::shared_ptr<apple::Portal>> getOrCreatePortal(const std::string& key,
                                                                 const Builder<apple::Portal>& build);
  base::Result<std::shared_ptr<apple::APNS>> getOrCreateAPNS(const std::string& key, const Builder<apple::APNS>& build);
  base::Result<std::shared_ptr<apple::APNSCert>> getOrCreateAPNSCert(const std::string& key,
                                                                     const Builder<apple::APNSCert>& build);
  base::Result<std::shared_ptr<net::Client>> getOrCreateHTTP(const std::string& key,
                                                             const Builder<net::Client>& build);
  // The same for any of the five kinds; the named getters above are this
  // with their type. T must be complete where it is called.
  template <class T>
  base::Result<std::shared_ptr<T>> getOrCreateWith(const std::string& key, const Builder<T>& build);

  // Closes the idle connections of every cached client and empties all maps.
  void clear();

  // Entries of each kind (tests and diagnostics).
  size_t sizeASC() const;
  size_t sizePortal() const;
  size_t sizeAPNS() const;
  size_t sizeAPNSCert() const;
  size_t sizeHTTP() const;

 private:
  // One cached client with a handle on its connection pool, so the cache can
  // close idle connections without knowing the client's type.
  struct entry {
    std::shared_ptr<void> client;
    net::Client conn;
  };
  using kindMap = std::map<std::string, entry, std::less<>>;

  base::Result<std::shared_ptr<void>> getOrCreate(kindMap appleClientCache::*kind, const std::string& key,
                                                  const std::function<base::Result<entry>()>& build);
  static void closeAll(kindMap& m);
  size_t sizeOf(const kindMap& m) const;

  mutable std::mutex mu_;
  kindMap asc_;       // GUARDED_BY(mu_)
  kindMap portal_;    // GUARDED_BY(mu_)
  kindMap apns_;      // GUARDED_BY(mu_)
  kindMap apnsCert_;  // GUARDED_BY(mu_)
  kindMap http_;      // GUARDED_BY(mu_)

  template <class T>
  static kindMap appleClientCache::*mapFor();
};

// Closes the client's idle connections when one is given.
void closeIdleClient(const net::Client* c);

template <class T>
base::Result<std::shared_ptr<T>> appleClientCache::getOrCreateWith(const std::string& key, const Builder<T>& build) {
  auto got = getOrCreate(mapFor<T>(), key, [&]() -> base::Result<entry> {
    auto c = build();
    if (!c.ok()) return c.error();
    net::Client conn;
    if constexpr (std::is_same_v<T, net::Client>) conn = **c;
    else conn = (*c)->Client;
    return entry{std::static_pointer_cast<void>(*c), std::move(conn)};
  });
  if (!got.ok()) return got.error();
  return std::static_pointer_cast<T>(*got);
}

template <>
inline appleClientCache::kindMap appleClientCache::* appleClientCache::mapFor<apple::Portal>() {
  return &appleClientCache::portal_;
}
template <>
inline appleClientCache::kindMap appleClientCache::* appleClientCache::mapFor<apple::APNS>() {
  return &appleClientCache::apns_;
}
template <>
inline appleClientCache::kindMap appleClientCache::* appleClientCache::mapFor<apple::APNSCert>() {
  return &appleClientCache::apnsCert_;
}
template <>
inline appleClientCache::kindMap appleClientCache::* appleClientCache::mapFor<apple::ASC>() {
  return &appleClientCache::asc_;
}
template <>
inline appleClientCache::kindMap appleClientCache::* appleClientCache::mapFor<net::Client>() {
  return &appleClientCache::http_;
}

}  // namespace vellumar::engine
