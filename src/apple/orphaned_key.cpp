#include "apple/orphaned_key.h"

#include "certutil/certutil.h"

namespace vellumar::apple {

base::Error withOrphanedKey(const base::Error& err, const crypto::Key& key) {
  return base::Error::WithPayload(err.message(), err, OrphanedKey{certutil::PrivateKeyPEMAny(key)});
}

}  // namespace vellumar::apple
