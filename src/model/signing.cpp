/*
 * Defines the JSON support for the records of signing.h, and the helpers that judge a profile by
 * its status and keep a device's flag and status text in step.
 */
#include "model/signing.h"

namespace vellumar::model {

VELLUMAR_JSON_DEFINE(Certificate)
VELLUMAR_JSON_DEFINE(ArchivedKey)
VELLUMAR_JSON_DEFINE(CertificateType)
VELLUMAR_JSON_DEFINE(Profile)
VELLUMAR_JSON_DEFINE(Device)
VELLUMAR_JSON_DEFINE(Bundle)

bool ProfileUsable(const Profile& p) {
  return p.Status.empty() || p.Status == kProfileStatusActive;
}

void SetDeviceEnabled(Device& d, bool enabled) {
  d.Enabled = enabled;
  d.Status = std::string(enabled ? kDeviceStatusEnabled : kDeviceStatusDisabled);
}

}  // namespace vellumar::model
