// Signing certificates: the type catalogue, the platform rules, and the
// refresh merge that keeps what only this machine knows (private keys,
// passwords, the cloud-backup mark) while Apple's list replaces the stored
// one; and the handler family (certs.cpp). The refresh other families run
// is in signing_services.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "engine/core/context.h"
#include "model/signing.h"

namespace vellumar::engine {

// The fourteen catalogue rows, in the order they are answered.
extern const std::vector<model::CertificateType> certTypes;

// A portal-only certificate type asked of an account without a web session.
extern const base::Error errUnsupportedCertTypeForKey;

// The platform a certificate type implies: "MAC_OS" for MAC_…, "UNIVERSAL"
// for DEVELOPMENT, DISTRIBUTION and DEVELOPER_ID_…, else "IOS".
std::string certPlatformForType(std::string_view type);
// The platform stored for a record: the given text unless it is empty, or
// exactly "IOS" while the type implies another platform.
std::string certRecordPlatform(std::string_view platform, std::string_view type);

// Types a free personal team may create, and types only the portal issues.
bool isFreeDevelopmentCertType(std::string_view type);
bool isPortalOnlyCertType(std::string_view type);

// The leaf certificate of a stored PKCS#12 file, opened with its password,
// else the default password, and (only when no password is stored) the
// legacy one; an invalid certificate when none opens it.
crypto::Certificate certFromStoredP12(const model::Certificate& c);

// The remote list merged with the stored one. Stored records match by id,
// else by serial number (any case), and pass on their PKCS#12, password,
// cloud mark, bundle id, creation time, a known expiry and a stored cer; a
// waiting private key is paired with the certificate whose public key it
// matches. Stored certificates that Apple does not list are dropped, except
// those holding a private key and created at or after `since` (the start
// of the refresh): a create that raced the refresh keeps its only key.
// The stored certificates holding a key that the merge dropped go to
// droppedKeys (pointers into stored) when it is given.
std::vector<model::Certificate> mergeCerts(const std::vector<model::Certificate>& stored,
                                           std::vector<model::Certificate> remote, base::Time since,
                                           std::vector<const model::Certificate*>* droppedKeys = nullptr);

// Gives listed certificates without a key their archived PKCS#12 (matched
// by id, else serial) or pairs an archived waiting key with the certificate
// whose public key it matches; the entries used leave the archive.
void restoreArchivedKeys(std::vector<model::ArchivedKey>& archive, std::vector<model::Certificate>& certs);

}  // namespace vellumar::engine

namespace vellumar::engine {

// What issuing a certificate at Apple gave: the remote id (may be empty),
// the PKCS#12 file and its certificate, or the error. When Apple issued the
// certificate but no PKCS#12 could be made, PendingKeyPEM holds the fresh
// private key (never logged) so the caller can keep it.
struct issuedCertificate {
  std::string ID;
  std::string P12;
  crypto::Certificate Cert;
  std::string PendingKeyPEM;
  base::Error Err;
};

// Certificate types, list and refresh, issue, download, cloud mark, revoke.
class CertHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  void handleCertTypes(net::ResponseWriter& w, net::Request& r);
  void handleCertIdentifiers(net::ResponseWriter& w, net::Request& r);
  void handleCertList(net::ResponseWriter& w, net::Request& r);
  void handleCertCreate(net::ResponseWriter& w, net::Request& r);
  void handleCertDownload(net::ResponseWriter& w, net::Request& r);
  void handleCertCloudBackup(net::ResponseWriter& w, net::Request& r);
  void handleCertRevoke(net::ResponseWriter& w, net::Request& r);
  // Makes a certificate with a new key at Apple; r (may be null) feeds the
  // explicit fallback account.
  issuedCertificate issueCertificate(const base::Context& ctx, std::string_view commonName,
                                     std::string_view password, std::string_view type, std::string_view bundleID,
                                     const net::Request* r);
  // Stores a new record (in place of a listed one with the same remote id).
  base::Error appendCertificate(const model::Certificate& rec);
  // Keeps the private key of a certificate Apple issued but did not hand back.
  void keepPendingCertificate(model::Certificate rec, const std::string& remoteID, const std::string& keyPEM);
};

}  // namespace vellumar::engine
