// A certificate request that Apple answered, but whose certificate could not
// be found, downloaded or paired with the key made for it, ends in an error
// that carries that fresh private key, so the caller can keep it: Apple has
// issued the certificate either way and the key exists nowhere else. The key
// is in the payload only, never in the error's text.
#pragma once

#include <string>

#include "base/error.h"
#include "crypto/crypto.h"

namespace vellumar::apple {

struct OrphanedKey {
  std::string PrivateKeyPEM;  // PKCS#8 "PRIVATE KEY"
};

// err with the key attached (err's text and identity are kept).
base::Error withOrphanedKey(const base::Error& err, const crypto::Key& key);
// The key carried by err, or nullptr.
inline const OrphanedKey* OrphanedKeyOf(const base::Error& err) { return err.Payload<OrphanedKey>(); }

}  // namespace vellumar::apple
