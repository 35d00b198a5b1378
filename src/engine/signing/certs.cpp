// Certificates: the type catalogue, the list with its remote refresh from
// free provisioning, App Store Connect or the developer portal, creation
// (a self-signed stand-in in demo mode), downloads, the cloud-backup mark
// and revocation.
#include "apple/asc_resources.h"
#include "engine/signing/certs.h"

#include <algorithm>
#include <map>
#include <set>

#include "apple/asc.h"
#include "apple/freesign.h"
#include "apple/orphaned_key.h"
#include "apple/portal.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "certutil/certutil.h"
#include "certutil/describe.h"
#include "engine/core/envelope.h"
#include "engine/signing/profile_types.h"
#include "engine/core/remote_time.h"
#include "engine/core/state_reply.h"
#include "engine/signing/signing_services.h"
#include "net/content_disposition.h"
#include "store/store.h"

namespace vellumar::engine {

using model::Certificate;

// Rows hold the type id, its label, a group, a platform and a flag, and handleCertTypes answers
// them unchanged in this order. The table does not gate creation: a requested type is not looked
// up here. The route to Apple is picked by isPortalOnlyCertType and isFreeDevelopmentCertType, so
// a new type may need a change there as well.
const std::vector<model::CertificateType> certTypes = {
    {"DEVELOPMENT", "Apple Development", "Development", "UNIVERSAL", false},
    {"DISTRIBUTION", "Apple Distribution", "Distribution", "UNIVERSAL", false},
    {"IOS_DEVELOPMENT", "iOS Development", "Development", "IOS", false},
    {"IOS_DISTRIBUTION", "iOS Distribution (App Store and Ad Hoc)", "Distribution", "IOS", false},
    {"IOS_PUSH", "Apple Push Notification service SSL (Sandbox, Portal Only)", "Services", "IOS", true},
    {"IOS_PUSH_SANDBOX", "Apple Push Notification service SSL (Sandbox, Portal Only)", "Services", "IOS", true},
    {"IOS_PUSH_PRODUCTION", "Apple Push Notification service SSL (Production, Portal Only)", "Services", "IOS", true},
    {"APPLE_PAY", "Apple Pay Payment Processing", "Services", "IOS", true},
    {"PASS_TYPE_ID", "Pass Type ID", "Services", "IOS", true},
    {"MAC_APP_DEVELOPMENT", "Mac App Development", "Development", "MAC_OS", false},
    {"MAC_APP_DISTRIBUTION", "Mac App Distribution", "Distribution", "MAC_OS", false},
    {"MAC_INSTALLER_DISTRIBUTION", "Mac Installer Distribution", "Distribution", "MAC_OS", false},
    {"DEVELOPER_ID_APPLICATION", "Developer ID Application", "Distribution", "UNIVERSAL", false},
    {"DEVELOPER_ID_INSTALLER", "Developer ID Installer (Portal Only)", "Distribution", "UNIVERSAL", false},
};

// issueCertificate wraps this sentinel with the offending type, and handleCertCreate finds it
// again through base::Is to answer 400. An error built without it would fall through to the
// general Apple error reply.
const base::Error errUnsupportedCertTypeForKey =
    base::Error::Sentinel("unsupported certificate type for App Store Connect API Key");

namespace {

// Handed to refreshListCached by the list handler. Creation, a kept pending key and revocation
// invalidate the cache entry themselves rather than wait for this period to pass.
constexpr auto kCertsFreshness = std::chrono::seconds(60);
// Far beyond any certificate Apple issues; the end date must stay a date.
constexpr int kMaxCertYears = 100;
// The list handler and each invalidate call in this code must use this same key, or a change made
// here would not reach the cached refresh.
constexpr std::string_view kCertsKey = "certs";
constexpr std::string_view kListPrefix = "Apple 证书列表同步失败：";
constexpr std::string_view kDefaultCommonName = "Apple Distribution: Vellumar User";
// The 409 answer to a .p12 download of a record without one: Apple does not hold private keys, so
// the choices offered are the .cer file or a newly created certificate.
constexpr std::string_view kNoP12Message =
    "该证书由 Apple Developer 远端签发且本机未保存私钥（Apple 不托管 .p12 私钥），请改用下载 .cer "
    "公钥证书或在本控制台重新创建以备份 .p12";

// Type ids are compared in this form, so " ios_push " and "IOS_PUSH" take the same route.
std::string normType(std::string_view t) { return base::ToUpper(base::TrimSpace(t)); }

base::Time nowUTC() { return base::Time::Now().UTC(); }

// Serial and expiry filled from the DER certificate when Apple left them out.
void fillFromCer(Certificate& c) {
  // Values Apple did send are kept; the certificate is parsed only when one of the two is missing.
  // Content that does not decode or parse leaves the record as it was, so one bad entry does not
  // fail the whole refresh.
  if (c.CerBase64.empty() || (!c.SerialNo.empty() && !c.ExpiresAt.IsZero())) return;
  auto der = base::Base64Decode(c.CerBase64);
  if (!der.ok()) return;
  auto cert = crypto::Certificate::ParseDER(*der);
  if (!cert.ok()) return;
  if (c.SerialNo.empty()) c.SerialNo = base::ToUpper(certutil::SerialHex(*cert));
  if (c.ExpiresAt.IsZero()) c.ExpiresAt = certutil::SummarizeCert(*cert).NotAfter.UTC();
}

Certificate remoteBase(std::string id, std::string type) {
  Certificate c;
  c.ID = std::move(id);
  c.Type = std::move(type);
  return c;
}

// The type is fixed to DEVELOPMENT and the platform to iOS, although certPlatformForType would
// call that type universal. The content arrives as raw bytes and is encoded here, whereas the
// other two sources deliver text that is stored after trimming.
Certificate certFromFree(const apple::FreeCert& f) {
  Certificate c = remoteBase(f.CertID, "DEVELOPMENT");
  c.Name = base::FirstNonEmpty({f.Name, "Apple Development"});
  c.DisplayName = c.Name;
  c.Platform = std::string(model::kPlatformIOS);
  c.Status = base::FirstNonEmpty({f.Status, model::kCertStatusIssued});
  c.SerialNo = f.SerialNo;
  c.ExpiresAt = f.ExpiresAt;
  if (!f.CertContent.empty()) c.CerBase64 = base::Base64Encode(f.CertContent);
  return c;
}

Certificate certFromASC(const apple::ASCResource& r) {
  auto a = r.Attrs<apple::CertificateAttrs>();
  std::string type = base::FirstNonEmpty({a.CertificateType, "IOS_DISTRIBUTION"});
  Certificate c = remoteBase(r.ID, type);
  // The display name wins for both fields. With no display name and the name "Build Key", both
  // become "Build Key"; with neither, both show the type id.
  c.Name = base::FirstNonEmpty({a.DisplayName, a.Name, type});
  c.DisplayName = base::FirstNonEmpty({a.DisplayName, c.Name});
  c.CerBase64 = base::TrimSpaceCopy(a.CertificateContent);
  c.SerialNo = base::ToUpper(base::TrimSpace(a.SerialNumber));
  c.ExpiresAt = parseRemoteTime(a.ExpirationDate);
  c.Platform = certRecordPlatform(base::TrimSpace(a.Platform), type);
  c.Status = std::string(model::kCertStatusIssued);
  // Runs last because it fills just the fields the attributes left empty, and it needs CerBase64
  // to be set already.
  fillFromCer(c);
  return c;
}

// An expiry number: milliseconds above 10^12, else seconds since 1970.
base::Time expiryFromNumber(const json::Value* v) {
  // A missing member, a value that is not a number, zero, a negative number and NaN all give the
  // zero time, which callers treat as "no expiry known". Writing the test as !(n > 0) is what
  // catches NaN.
  const double* n = v ? v->asNumber() : nullptr;
  if (!n || !(*n > 0)) return {};
  // 1700000000 is not above 10^12, so it is taken as seconds and becomes 1700000000000 ms;
  // 1700000000000 is above it and stays. Both name the same instant. The remainder below one
  // second is turned from milliseconds into nanoseconds.
  double ms = *n > 1e12 ? *n : *n * 1000;
  auto whole = static_cast<int64_t>(ms);
  return base::Time::Unix(whole / 1000, (whole % 1000) * 1000000).UTC();
}

// Null means the member is absent. The pointer refers into the object itself and lives no longer
// than that object does.
const json::Value* member(const json::Object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

Certificate certFromPortal(const json::Object& e) {
  std::string typeMember;
  // certificateType comes either as an object, whose display id is preferred to its name, or as a
  // plain value. The result is the second choice, after a certificateTypeDisplayId on the entry
  // itself.
  if (const json::Value* t = member(e, "certificateType")) {
    if (const json::Object* obj = t->asObject())
      typeMember = base::FirstNonEmpty({anyString(*obj, "certificateTypeDisplayId"), anyString(*obj, "name")});
    else
      typeMember = anyString(t);
  }
  std::string type = base::FirstNonEmpty(
      {anyString(e, "certificateTypeDisplayId"), typeMember, anyString(e, "types"), "IOS_DISTRIBUTION"});
  Certificate c = remoteBase(base::FirstNonEmpty({anyString(e, "certificateId"), anyString(e, "id")}), type);
  c.Name = base::FirstNonEmpty({anyString(e, "name"), type});
  c.DisplayName = c.Name;
  c.CerBase64 = base::TrimSpaceCopy(base::FirstNonEmpty(
      {anyString(e, "certificateContent"), anyString(e, "encodedCertificate"), anyString(e, "certContent")}));
  c.SerialNo = base::ToUpper(base::TrimSpace(anyString(e, "serialNumber")));
  c.ExpiresAt =
      parseRemoteTime(base::FirstNonEmpty({anyString(e, "expirationDateString"), anyString(e, "expirationDate")}));
  // The text forms were tried first. An expirationDate holding a plain number that the text parser
  // could not read as a date is interpreted here by its size.
  if (c.ExpiresAt.IsZero()) c.ExpiresAt = expiryFromNumber(member(e, "expirationDate"));
  c.Platform = certRecordPlatform(base::TrimSpace(anyString(e, "platform")), type);
  c.Status = base::FirstNonEmpty({anyString(e, "statusString"), model::kCertStatusIssued});
  fillFromCer(c);
  return c;
}

// A private key of a certificate whose PKCS#12 is stored or still waited for.
bool holdsKey(const Certificate& c) { return !c.P12Base64.empty() || !c.PendingKeyPEM.empty(); }

// Packs a waiting key with the remote certificate when their public keys
// agree; true when it did.
bool pairPendingKey(Certificate& rec, const Certificate& pending) {
  // Every check comes before the first write to rec, so a false result leaves the record untouched
  // and the caller can try the same key on another certificate.
  if (pending.PendingKeyPEM.empty() || rec.CerBase64.empty()) return false;
  auto der = base::Base64Decode(rec.CerBase64);
  if (!der.ok()) return false;
  auto cert = crypto::Certificate::ParseDER(*der);
  auto key = crypto::Key::ParsePrivate(pending.PendingKeyPEM);
  if (!cert.ok() || !key.ok() || !certutil::keyMatchesCert(*key, *cert)) return false;
  // The password chosen when the certificate was requested is kept with the waiting key and
  // protects the PKCS#12 built now. It is stored in rec together with the container, since one
  // cannot be opened without the other.
  std::string password = pending.Password.empty() ? certutil::DefaultP12Password() : pending.Password;
  auto p12 = certutil::P12FromKeyAndCert(*key, *der, password);
  if (!p12.ok()) return false;
  rec.P12Base64 = base::Base64Encode(p12->P12);
  rec.Password = password;
  rec.HasP12 = true;
  rec.PendingKeyPEM.clear();
  return true;
}

}  // namespace

// Decides by prefix, then by exact id, and falls back to iOS. MAC_INSTALLER_DISTRIBUTION gives
// macOS, DEVELOPER_ID_APPLICATION gives universal, and PASS_TYPE_ID, an unknown id or an empty one
// gives iOS.
std::string certPlatformForType(std::string_view type) {
  std::string t = normType(type);
  if (base::HasPrefix(t, "MAC_")) return std::string(model::kPlatformMacOS);
  if (t == "DEVELOPMENT" || t == "DISTRIBUTION" || base::HasPrefix(t, "DEVELOPER_ID_"))
    return std::string(model::kPlatformUniversal);
  return std::string(model::kPlatformIOS);
}

std::string certRecordPlatform(std::string_view platform, std::string_view type) {
  std::string p = base::TrimSpaceCopy(platform);
  std::string implied = certPlatformForType(type);
  // A stated iOS platform yields to a type that implies another one: iOS with MAC_APP_DEVELOPMENT
  // becomes macOS. Any other stated platform is kept, even where the type implies something else.
  if (p.empty() || (p == model::kPlatformIOS && implied != model::kPlatformIOS)) return implied;
  return p;
}

bool isFreeDevelopmentCertType(std::string_view type) {
  std::string t = normType(type);
  // An empty type is accepted as a development certificate, so a caller that names no type is not
  // refused for a free account.
  return t.empty() || t == "DEVELOPMENT" || t == "IOS_DEVELOPMENT" || t == "MAC_APP_DEVELOPMENT";
}

// issueCertificate asks this set, not the catalogue, whether to bypass the App Store Connect key.
// It also knows ids the catalogue does not list, such as APNS_PRODUCTION and IOS_APPLE_PAY.
bool isPortalOnlyCertType(std::string_view type) {
  static const std::set<std::string, std::less<>> portalOnly = {
      "IOS_PUSH",     "IOS_PUSH_SANDBOX",  "IOS_PUSH_PRODUCTION", "APNS_DEVELOPMENT",
      "APNS_PRODUCTION", "APNS_SANDBOX_PRODUCTION", "APPLE_PAY", "IOS_APPLE_PAY",
      "PASS_TYPE_ID", "IOS_PASS_TYPE_ID",  "DEVELOPER_ID_INSTALLER"};
  return portalOnly.contains(normType(type));
}

// Returns an empty certificate, false in a condition, when there is no container, its text does
// not decode or no password opens it. Callers test the result and carry on without a .cer.
crypto::Certificate certFromStoredP12(const Certificate& c) {
  auto data = base::Base64Decode(c.P12Base64);
  if (!data.ok() || data->empty()) return {};
  auto open = [&](std::string_view password) -> crypto::Certificate {
    auto d = certutil::decodeP12(*data, password);
    return d.ok() ? d->Cert : crypto::Certificate();
  };
  crypto::Certificate cert = open(base::FirstNonEmpty({c.Password, certutil::DefaultP12Password()}));
  // The legacy password is tried only for a record that stores none. A record with its own
  // password is opened with that one alone, so a wrong stored password ends in an empty
  // certificate.
  if (!cert && c.Password.empty()) cert = open(certutil::LegacyP12Password());
  return cert;
}

// Builds the new list from Apple's records and carries over what is known only locally: keys,
// passwords, the cloud mark and creation times. The result holds the remote records first, then
// stored ones with a key that are too new to be judged by this list. droppedKeys may be null; its
// pointers refer into stored, which must outlive their use.
std::vector<Certificate> mergeCerts(const std::vector<Certificate>& stored, std::vector<Certificate> remote,
                                    base::Time since, std::vector<const Certificate*>* droppedKeys) {
  // Both maps point into stored. Where two stored records share an id or serial, the later one
  // wins, and the other goes through the last loop as unmatched.
  std::map<std::string, const Certificate*> byID, bySerial;
  for (const auto& s : stored) {
    byID[s.ID] = &s;
    if (!s.SerialNo.empty()) bySerial[base::ToUpper(s.SerialNo)] = &s;
  }
  std::set<const Certificate*> used;
  for (auto& rec : remote) {
    const Certificate* match = nullptr;
    // The id is tried before the serial. The serial joins a record saved under a local id to
    // Apple's entry: stored "cert_x" with serial 0A1B meets a listed certificate with serial 0a1b,
    // and the result carries Apple's id with the stored key.
    if (auto it = byID.find(rec.ID); it != byID.end()) match = it->second;
    else if (!rec.SerialNo.empty())
      if (auto s = bySerial.find(base::ToUpper(rec.SerialNo)); s != bySerial.end()) match = s->second;
    if (match) {
      used.insert(match);
      rec.HasP12 = match->HasP12;
      rec.P12Base64 = match->P12Base64;
      rec.Password = match->Password;
      rec.PendingKeyPEM = match->PendingKeyPEM;
      // Apple's own content is preferred; the stored copy fills in only when the listing came
      // without any.
      if (rec.CerBase64.empty() && !match->CerBase64.empty()) {
        rec.CerBase64 = match->CerBase64;
        rec.HasCer = match->HasCer || match->HasP12;
      }
      rec.CloudBackedUp = match->CloudBackedUp;
      rec.BundleID = base::FirstNonEmpty({rec.BundleID, match->BundleID});
      // None of the three converters sets a creation time, so it survives a refresh only through
      // this copy. The age check further down depends on it.
      if (!match->CreatedAt.IsZero()) rec.CreatedAt = match->CreatedAt;
      if (rec.ExpiresAt.IsZero()) rec.ExpiresAt = match->ExpiresAt;
    }
    // Runs for unmatched records too, but has an effect only where a PKCS#12 was carried over: the
    // public certificate is then read out of that container.
    if (!rec.HasCer && !rec.P12Base64.empty()) {
      if (auto cert = certFromStoredP12(rec)) {
        rec.CerBase64 = base::Base64Encode(cert.DER());
        rec.HasCer = true;
      }
    }
  }
  // A key that waited for its certificate: the record it matched first,
  // else whichever listed certificate carries its public key.
  for (const auto& s : stored) {
    if (s.PendingKeyPEM.empty()) continue;
    for (auto& rec : remote) {
      // A record that already has a PKCS#12 is skipped, so a waiting key cannot replace a finished
      // one. The key is spent on the first certificate whose public key agrees, and the stored
      // record then counts as used and is not listed a second time.
      if (rec.P12Base64.empty() && pairPendingKey(rec, s)) {
        used.insert(&s);
        if (rec.CreatedAt.IsZero()) rec.CreatedAt = s.CreatedAt;
        rec.CloudBackedUp = rec.CloudBackedUp || s.CloudBackedUp;
        rec.BundleID = base::FirstNonEmpty({rec.BundleID, s.BundleID});
        break;
      }
    }
  }
  for (const auto& s : stored) {
    // An unmatched record without a key simply disappears, as nothing in it is irreplaceable.
    // Those with a key go on to the age check.
    if (used.contains(&s) || !holdsKey(s)) continue;
    // The list request began at since, so it may miss anything created later. With since at
    // 10:00:00, a certificate saved at 10:00:02 stays in the list, while one from 09:59 that Apple
    // did not list is dropped and its key reported. A record without a creation time counts as
    // old.
    if (s.CreatedAt.IsZero() || s.CreatedAt.Before(since)) {
      if (droppedKeys) droppedKeys->push_back(&s);
      continue;
    }
    remote.push_back(s);
  }
  return remote;
}

// Gives archived keys back to listed certificates that lack one and removes the entries used from
// the archive. Entries that match nothing stay for a later refresh.
void restoreArchivedKeys(std::vector<model::ArchivedKey>& archive, std::vector<Certificate>& certs) {
  if (archive.empty()) return;
  // Used entries are only flagged while the loops run, because erasing them at once would shift
  // the indices both passes rely on.
  std::vector<char> spent(archive.size(), 0);
  // Puts one archived key on one certificate: a finished PKCS#12 is copied with its password, a
  // waiting key must first prove to match through pairPendingKey. False means the certificate is
  // unchanged and the entry may still be tried elsewhere.
  auto restore = [&](Certificate& rec, const model::ArchivedKey& k) -> bool {
    if (!k.P12Base64.empty()) {
      rec.P12Base64 = k.P12Base64;
      rec.Password = k.Password;
      rec.HasP12 = true;
      rec.PendingKeyPEM.clear();
    } else {
      Certificate pending;
      pending.PendingKeyPEM = k.PendingKeyPEM;
      pending.Password = k.Password;
      if (!pairPendingKey(rec, pending)) return false;
    }
    // The mark is joined with "or", so restoring a key can set it but not clear it.
    rec.CloudBackedUp = rec.CloudBackedUp || k.CloudBackedUp;
    rec.BundleID = base::FirstNonEmpty({rec.BundleID, k.BundleID});
    if (!k.CreatedAt.IsZero()) rec.CreatedAt = k.CreatedAt;
    if (!rec.HasCer && !rec.P12Base64.empty())
      if (auto cert = certFromStoredP12(rec)) {
        rec.CerBase64 = base::Base64Encode(cert.DER());
        rec.HasCer = true;
      }
    return true;
  };
  // By id or serial first; a waiting key then also tries every listed
  // certificate without a key, as its certificate may carry another id.
  for (auto& rec : certs) {
    const std::string serial = base::ToUpper(rec.SerialNo);
    for (size_t i = 0; i < archive.size(); ++i) {
      const auto& k = archive[i];
      if (spent[i]) continue;
      // Just the certificate's serial is upper-cased here; the archived one is compared as stored
      // and so matches only in upper case. An empty serial is left out, or records without one
      // would all match each other.
      bool same = k.CertID == rec.ID || (!serial.empty() && k.SerialNo == serial);
      if (!same) continue;
      // The list already carries this certificate's key.
      if (!rec.P12Base64.empty() || restore(rec, k)) spent[i] = 1;
      // Ends the search at the first unspent entry that names this certificate, whether or not its
      // key could be restored. A waiting key that failed here gets another chance in the second
      // pass.
      break;
    }
  }
  for (size_t i = 0; i < archive.size(); ++i) {
    if (spent[i] || archive[i].PendingKeyPEM.empty()) continue;
    for (auto& rec : certs)
      if (rec.P12Base64.empty() && restore(rec, archive[i])) {
        spent[i] = 1;
        break;
      }
  }
  size_t i = 0;
  // The counter is captured by reference and advances with each call, which ties the flags to the
  // entries by position. The predicate must therefore run once per entry, in order.
  std::erase_if(archive, [&](const model::ArchivedKey&) { return spent[i++] != 0; });
}

// ---- refresh ----

base::Error syncCertsRemote(EngineContext& eng, const base::Context& ctx) {
  if (!eng.Store) return errNotLoggedIn;
  // Taken before the request is sent, not when the reply arrives: mergeCerts uses it to keep
  // certificates created while the list was under way.
  base::Time started = nowUTC();
  auto acct = eng.activeAccountRecord();
  std::vector<Certificate> remote;
  // The source depends on the account: a free one uses provisioning, otherwise the App Store
  // Connect key is used if it gives a client, and the portal session comes last. A failed listing
  // returns before the store is touched, so an error never empties the local list.
  if (acct && acct->Mode == model::kModeFree) {
    auto fc = eng.freeProvisionClient();
    if (!fc.ok()) return fc.err;
    auto certs = fc.client->ListAllDevelopmentCerts(ctx, acct->TeamID);
    if (!certs.ok()) return certs.error();
    for (const auto& f : *certs) remote.push_back(certFromFree(f));
  } else if (auto api = eng.ascClient(); api.ok()) {
    auto list = api.client->DoListAll(ctx, "/v1/certificates?limit=200");
    if (!list.ok()) return list.error();
    for (const auto& r : list->Data) remote.push_back(certFromASC(r));
  } else {
    auto portal = eng.portalOrHybridClient();
    // With neither client available the error of the API key is reported, not that of the portal.
    if (!portal.ok()) return api.err;
    auto entries = portal.client->ListCertificates(ctx);
    if (!entries.ok()) return entries.error();
    for (const auto& e : *entries) remote.push_back(certFromPortal(e));
  }
  // Must precede the merge, which reads HasCer to decide whether the certificate still has to be
  // taken from the PKCS#12.
  for (auto& c : remote) c.HasCer = !c.CerBase64.empty();
  // The merge reads the stored list inside the mutation and not before the request, so records
  // added during the download are seen.
  return eng.Store->Mutate([&](store::State& st) -> base::Error {
    std::vector<const Certificate*> dropped;
    auto merged = mergeCerts(st.Certificates, std::move(remote), started, &dropped);
    restoreArchivedKeys(st.KeyArchive, merged);
    // Keys of certificates this list no longer holds (another team's, or
    // ones Apple stopped listing) wait in the archive for their return.
    for (const Certificate* c : dropped) store::ArchiveCertificateKey(st, *c);
    // Comes last because the dropped pointers still refer into the old list; replacing it before
    // the archive loop would leave them dangling. Restoring also runs before archiving, so keys
    // dropped in this round are not offered at once to the list that has just failed to match
    // them.
    st.Certificates = std::move(merged);
    return {};
  });
}

// ---- routes ----

void CertHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/account/cert-types", this, &CertHandlers::handleCertTypes);
  t.route("GET /api/account/cert-identifiers", this, &CertHandlers::handleCertIdentifiers);
  t.route("GET /api/account/certs", this, &CertHandlers::handleCertList);
  t.route("POST /api/account/certs", this, &CertHandlers::handleCertCreate);
  t.route("GET /api/account/certs/{id}/download", this, &CertHandlers::handleCertDownload);
  t.route("POST /api/account/certs/{id}/cloud", this, &CertHandlers::handleCertCloudBackup);
  t.route("DELETE /api/account/certs/{id}", this, &CertHandlers::handleCertRevoke);
}

void CertHandlers::handleCertTypes(net::ResponseWriter& w, net::Request&) { writeData(w, 200, certTypes); }

// Answers bundles and teams from the stored state alone, without a refresh from Apple.
void CertHandlers::handleCertIdentifiers(net::ResponseWriter& w, net::Request& r) {
  writeStateDataKept(w, r, eng_.Store, [](const store::State& st) {
    json::Object o;
    o["identifiers"] = valueOf(st.Bundles);
    o["teams"] = valueOf(st.Teams);
    return json::Value(std::move(o));
  });
}

void CertHandlers::handleCertList(net::ResponseWriter& w, net::Request& r) {
  // Demo mode has no remote list to fetch. Otherwise a false result from the refresh ends the
  // request, with nothing more written here.
  if (!eng_.IsDemo()) {
    if (!eng_.refreshListCached(w, r, std::string(kCertsKey), kCertsFreshness, kListPrefix,
                           [this](const base::Context& ctx) { return syncCertsRemote(eng_, ctx); }))
      return;
  }
  // Type and platform must equal the stored values exactly, including case. The search text is
  // trimmed, lower-cased and looked for in name, display name, serial, bundle id and type joined
  // by spaces, so "0a1b" finds serial 0A1B.
  std::string type = r.QueryValue("type");
  std::string platform = r.QueryValue("platform");
  std::string q = base::ToLower(base::TrimSpace(r.QueryValue("q")));
  writeStateDataKept(w, r, eng_.Store, [&](const store::State& st) {
    // The records answered, encoded here, without their secret members.
    json::Array out;
    for (const auto& c : st.Certificates) {
      if (!type.empty() && c.Type != type) continue;
      if (!platform.empty() && c.Platform != platform) continue;
      if (!q.empty()) {
        std::string hay =
            base::ToLower(c.Name + " " + c.DisplayName + " " + c.SerialNo + " " + c.BundleID + " " + c.Type);
        if (!base::Contains(hay, q)) continue;
      }
      out.push_back(valueOf(c));
    }
    return json::Value(std::move(out));
  });
}

// ---- create ----

namespace {

// Members missing from the request keep these defaults, which handleCertCreate then replaces or
// checks. Years affects only the self-signed demo certificate and is not passed to Apple.
struct certCreateBody {
  std::string Type, Name, CommonName, Platform, Password, BundleID, BundleIDID, TeamID;
  int Years = 0;
  bool CloudBackup = false;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("type", &certCreateBody::Type),
                      Field("name", &certCreateBody::Name),
                      Field("common_name", &certCreateBody::CommonName),
                      Field("platform", &certCreateBody::Platform),
                      Field("password", &certCreateBody::Password),
                      Field("years", &certCreateBody::Years),
                      Field("bundle_id", &certCreateBody::BundleID),
                      Field("bundle_id_id", &certCreateBody::BundleIDID),
                      Field("team_id", &certCreateBody::TeamID),
                      Field("cloud_backup", &certCreateBody::CloudBackup)};
  }
};
VELLUMAR_JSON_DECLARE(certCreateBody);
VELLUMAR_JSON_DEFINE(certCreateBody);

struct cloudBody {
  bool Backup = false;
  static constexpr auto JsonFields() { return std::tuple{json::Field("backup", &cloudBody::Backup)}; }
};
VELLUMAR_JSON_DECLARE(cloudBody);
VELLUMAR_JSON_DEFINE(cloudBody);

// The serial as upper-case hex, else the first 16 digits of the SHA-1
// fingerprint.
std::string serialOf(const crypto::Certificate& cert) {
  if (!cert) return {};
  std::string serial = base::ToUpper(certutil::SerialHex(cert));
  if (serial.empty() && !cert.DER().empty()) serial = base::ToUpper(certutil::FingerprintSHA1(cert.DER()).substr(0, 16));
  return serial;
}

// For records without an id from Apple. appendCertificate treats ids that begin with "cert_" as
// local ones.
base::Result<std::string> localCertID() {
  auto id = base::NewLocalID("cert");
  if (!id.ok()) return id.error();
  return *id;
}

}  // namespace

// Creates a certificate by one of three routes. On success P12 and Cert are filled and Err is
// empty. On failure Err is set, but ID and PendingKeyPEM may be filled too, and the caller must
// then save that key, because Apple may have issued a certificate for it.
issuedCertificate CertHandlers::issueCertificate(const base::Context& ctx, std::string_view commonName,
                                                   std::string_view password, std::string_view type,
                                                   std::string_view bundleID, const net::Request* r) {
  issuedCertificate out;
  std::string t = normType(type);
  auto acct = eng_.activeAccountRecord();
  // Apple answered but no usable certificate came back: the fresh key is
  // the only copy, so it goes back to the caller with the error.
  auto keepKey = [&](const base::Error& err) {
    if (const apple::OrphanedKey* k = apple::OrphanedKeyOf(err)) out.PendingKeyPEM = k->PrivateKeyPEM;
  };
  if (acct && acct->Mode == model::kModeFree) {
    if (!isFreeDevelopmentCertType(t)) {
      out.Err = base::Wrapf("{}: 免费个人账号仅支持 7 天有效的开发证书（DEVELOPMENT / IOS_DEVELOPMENT），不支持 {}",
                            errFreeUnsupported, t);
      return out;
    }
    auto fc = eng_.freeProvisionClient(r);
    if (!fc.ok()) {
      out.Err = fc.err;
      return out;
    }
    auto made = fc.client->CreateDevelopmentCertP12(ctx, acct->TeamID, commonName, password);
    // The id is copied before the error is examined, so a certificate issued but not usable can
    // still be stored under Apple's id.
    if (made.HaveCert) out.ID = made.Cert.CertID;
    if (made.Err) {
      out.Err = made.Err;
      keepKey(made.Err);
      return out;
    }
    out.P12 = std::move(made.P12);
    out.Cert = made.Parsed;
    return out;
  }
  // Opened even for portal-only types, which then ignore it. For other types a failed client leads
  // on to the portal, and api.err is kept as the answer should that fail as well.
  auto api = eng_.ascClient();
  if (!isPortalOnlyCertType(t) && api.ok()) {
    auto csr = certutil::GenerateCSR(commonName, "Vellumar");
    if (!csr.ok()) {
      out.Err = csr.error();
      return out;
    }
    auto created = api.client->CreateCertificate(ctx, csr->PEM, t);
    out.ID = created.ID;
    // Failing to create the certificate and failing to pack it meet in the same exit below.
    // Packing can fail after Apple has issued the certificate.
    base::Error err = created.Err;
    if (!err) {
      auto p12 = certutil::P12FromKeyAndCert(csr->Key, created.DER, password);
      if (p12.ok()) {
        out.P12 = std::move(p12->P12);
        out.Cert = p12->Cert;
        return out;
      }
      err = p12.error();
    }
    out.Err = err;
    // An id shows that Apple created the certificate, so its key is worth keeping. Without an id
    // the new key is given up with the failed request.
    if (!out.ID.empty()) out.PendingKeyPEM = certutil::PrivateKeyPEMAny(csr->Key);
    return out;
  }
  auto portal = eng_.portalOrHybridClient(r);
  if (!portal.ok()) {
    if (isPortalOnlyCertType(t))
      out.Err = base::Wrapf("{}: 证书类型 {} 需要 Apple ID / Developer Portal 会话（不支持仅用 App Store Connect API Key 创建）",
                            errUnsupportedCertTypeForKey, t);
    else
      out.Err = api.err;
    return out;
  }
  std::vector<std::string> bundles;
  if (!bundleID.empty()) bundles.emplace_back(bundleID);
  auto made = portal.client->CreateCertificateP12(ctx, commonName, password, type, bundles);
  if (made.HaveReply) {
    // The id may stand at the top of the reply or inside certRequest; the nested one is read only
    // when the top level has none.
    out.ID = base::FirstNonEmpty({anyString(made.Reply, "certificateId"), anyString(made.Reply, "id")});
    auto req = made.Reply.find("certRequest");
    if (out.ID.empty() && req != made.Reply.end())
      if (const json::Object* o = req->second.asObject())
        out.ID = base::FirstNonEmpty({anyString(*o, "certificateId"), anyString(*o, "id")});
  }
  if (made.Err) {
    out.Err = made.Err;
    keepKey(made.Err);
    return out;
  }
  // The certificate is read back out of the finished container, which also confirms that the
  // password opens it.
  auto opened = certutil::decodeP12(made.P12, password);
  if (!opened.ok()) {
    out.Err = opened.error();
    return out;
  }
  out.P12 = std::move(made.P12);
  out.Cert = opened->Cert;
  return out;
}

// Checks the whole request before anything is issued, then obtains the certificate, either
// self-signed in demo mode or from Apple, and stores it with its key. Failures after issuing are
// handled apart, since the key must not be lost with them.
void CertHandlers::handleCertCreate(net::ResponseWriter& w, net::Request& r) {
  certCreateBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  if (body.Type.empty()) body.Type = "IOS_DISTRIBUTION";
  if (body.Password.empty()) body.Password = certutil::DefaultP12Password();
  // Too small a number is raised, too large a one refused: 0 and -3 become 1, 100 passes and 101
  // gives 400.
  if (body.Years < 1) body.Years = 1;
  if (body.Years > kMaxCertYears) return writeErr(w, 400, fmt::format("years must be at most {}", kMaxCertYears));
  // X.509 bounds a common name at 64 characters.
  for (auto [field, value, max] : {std::tuple{"common_name", &body.CommonName, size_t{64}},
                                   std::tuple{"name", &body.Name, kMaxTextChars},
                                   std::tuple{"type", &body.Type, kMaxTextChars},
                                   std::tuple{"platform", &body.Platform, kMaxTextChars},
                                   std::tuple{"password", &body.Password, kMaxTextChars},
                                   std::tuple{"bundle_id", &body.BundleID, kMaxTextChars},
                                   std::tuple{"bundle_id_id", &body.BundleIDID, kMaxTextChars},
                                   std::tuple{"team_id", &body.TeamID, kMaxTextChars}})
    if (auto msg = textTooLong(field, *value, max); !msg.empty()) return writeErr(w, 400, msg);
  // The name stands in for a missing common name.
  if (body.CommonName.empty())
    if (auto msg = textTooLong("name", body.Name, 64); !msg.empty()) return writeErr(w, 400, msg + " (it is the common name)");

  // The reference may be a stored bundle's id or its identifier in any case, and is replaced by
  // the stored identifier: "COM.EXAMPLE.APP" becomes "com.example.app" if that is what the state
  // holds. A reference that matches no bundle is used as given.
  std::string ref = base::TrimSpaceCopy(base::FirstNonEmpty({body.BundleID, body.BundleIDID}));
  if (!ref.empty()) {
    auto b = findInState<model::Bundle>(eng_.Store, &store::State::Bundles, [&](const model::Bundle& x) {
      return x.ID == ref || base::EqualFold(x.Identifier, ref);
    });
    if (b && !b->Identifier.empty()) ref = b->Identifier;
  }
  std::string commonName = base::FirstNonEmpty({body.CommonName, body.Name, kDefaultCommonName});

  Certificate rec;
  // With type IOS_DISTRIBUTION and no names in the request, the record is named "ios_distribution"
  // while its display name is the default common name.
  rec.Name = base::FirstNonEmpty({body.Name, base::ToLower(body.Type)});
  rec.DisplayName = commonName;
  rec.Type = body.Type;
  rec.Platform = certRecordPlatform(base::TrimSpace(body.Platform), body.Type);
  rec.Status = std::string(model::kCertStatusIssued);
  rec.CloudBackedUp = body.CloudBackup;
  rec.BundleID = ref;
  rec.Password = body.Password;

  std::string remoteID, p12;
  crypto::Certificate cert;
  if (eng_.IsDemo()) {
    auto made = certutil::GenerateP12(commonName, "Vellumar Team", body.Password, body.Years);
    if (!made.ok()) return writeErr(w, 500, "generate certificate: " + made.error().message());
    p12 = std::move(made->P12);
    cert = made->Cert;
  } else {
    auto issued = issueCertificate(r.Ctx, commonName, body.Password, body.Type, ref, &r);
    if (issued.Err) {
      // Saved before the error is answered, in every error case that brings a key. The record
      // already carries the password, which pairPendingKey later uses for the container.
      if (!issued.PendingKeyPEM.empty()) keepPendingCertificate(rec, issued.ID, issued.PendingKeyPEM);
      // A type that a free account cannot have gives 403, and a request the chosen route cannot
      // accept gives 400. Other errors go through the common Apple error reply.
      if (base::Is(issued.Err, errFreeUnsupported)) return writeErr(w, 403, issued.Err.message());
      if (base::Is(issued.Err, errUnsupportedCertTypeForKey) || base::Is(issued.Err, apple::ErrPortalInput))
        return writeErr(w, 400, issued.Err.message());
      return writeAppleErrWithLogs(w, "", issued.Err, {});
    }
    remoteID = std::move(issued.ID);
    p12 = std::move(issued.P12);
    cert = issued.Cert;
  }

  // Demo certificates come without an id, and an Apple reply may lack one too. The local id lasts
  // until a refresh matches the record by serial and takes over Apple's.
  if (remoteID.empty()) {
    auto id = localCertID();
    if (!id.ok()) return writeErr(w, 500, id.error().message());
    remoteID = *id;
  }
  rec.ID = remoteID;
  rec.SerialNo = serialOf(cert);
  if (cert) rec.ExpiresAt = certutil::SummarizeCert(cert).NotAfter.UTC();
  // Stamped after Apple has answered, so a refresh that began before this moment keeps the record
  // even if its list does not contain it.
  rec.CreatedAt = nowUTC();
  rec.HasP12 = true;
  rec.HasCer = cert && !cert.DER().empty();
  rec.P12Base64 = base::Base64Encode(p12);
  if (cert) rec.CerBase64 = base::Base64Encode(cert.DER());
  if (auto err = appendCertificate(rec)) return writeErr(w, 500, err.message());
  eng_.syncCache.invalidate({std::string(kCertsKey)});
  writeData(w, 200, rec);
}

// Stores a new record, or replaces the one with the same id when that id came from Apple. Records
// under a local id are simply added.
base::Error CertHandlers::appendCertificate(const Certificate& rec) {
  if (!eng_.Store) return base::Error::New("no state store");
  return eng_.Store->Mutate([&](store::State& st) -> base::Error {
    // A refresh that ran while Apple issued it may already list the
    // certificate under its remote id: this record, with its key, takes
    // that entry's place rather than standing beside it.
    for (auto& c : st.Certificates)
      if (c.ID == rec.ID && !base::HasPrefix(rec.ID, "cert_")) {
        c = rec;
        return {};
      }
    st.Certificates.push_back(rec);
    return {};
  });
}

// Stores a record that has a key but no certificate yet; a later mergeCerts pairs it with the
// certificate Apple lists. It works on its own copy of rec and logs a failed save instead of
// returning it, as the caller is already answering with the issuing error.
void CertHandlers::keepPendingCertificate(Certificate rec, const std::string& remoteID, const std::string& keyPEM) {
  auto id = remoteID.empty() ? localCertID() : base::Result<std::string>(remoteID);
  if (!id.ok()) return;
  rec.ID = *id;
  rec.CreatedAt = nowUTC();
  rec.PendingKeyPEM = keyPEM;
  if (auto err = appendCertificate(rec)) {
    eng_.addLog("error", "certs", "certificate {}: Apple issued it but its private key could not be kept: {}", rec.ID,
           err.message());
    return;
  }
  eng_.syncCache.invalidate({std::string(kCertsKey)});
  eng_.addLog("warn", "certs", "certificate {}: Apple issued it without handing it back; its private key is kept "
         "and paired at the next refresh", rec.ID);
}

// ---- download, cloud mark, revoke ----

void CertHandlers::handleCertDownload(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  std::string format = base::ToLower(base::TrimSpace(r.QueryValue("format")));
  auto found = findInState<Certificate>(eng_.Store, &store::State::Certificates,
                                        [&](const Certificate& c) { return c.ID == id; });
  if (!found) return writeErr(w, 404, "certificate not found");
  const Certificate& c = *found;
  std::string fileName = base::ReplaceAll(c.Name, " ", "_");
  auto attachment = [&](std::string_view ext) {
    w.Header().Set("Content-Disposition", net::AttachmentDisposition(fileName + std::string(ext)));
  };
  // Only "cer" selects the public certificate; another value, or none, leads to the .p12 branch.
  if (format == "cer") {
    std::string bytes;
    if (!c.CerBase64.empty()) {
      auto der = base::Base64Decode(c.CerBase64);
      if (!der.ok()) return writeErr(w, 500, der.error().message());
      bytes = std::move(*der);
    } else if (!c.P12Base64.empty()) {
      // A record without its own .cer content can still serve one from the PKCS#12. If that cannot
      // be opened, bytes stays empty and the answer is 404.
      if (auto cert = certFromStoredP12(c)) bytes = cert.DER();
    }
    if (bytes.empty()) return writeErr(w, 404, "certificate has no downloadable cer payload");
    w.Header().Set("Content-Type", "application/pkix-cert");
    attachment(".cer");
    w.WriteHeader(200);
    (void)w.Write(bytes);
    return;
  }
  // The certificate exists but has no container, for example while its key is still waiting, hence
  // 409 and not 404.
  if (c.P12Base64.empty()) return writeErr(w, 409, kNoP12Message);
  auto data = base::Base64Decode(c.P12Base64);
  if (!data.ok()) return writeErr(w, 500, data.error().message());
  w.Header().Set("Content-Type", "application/x-pkcs12");
  attachment(".p12");
  // The password is sent as stored. It is empty for a record saved without one, the case where
  // certFromStoredP12 falls back to the default and legacy passwords.
  w.Header().Set("X-P12-Password", c.Password);
  w.WriteHeader(200);
  (void)w.Write(*data);
}

void CertHandlers::handleCertCloudBackup(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  cloudBody body;
  // A body that cannot be decoded counts as backup = false and clears the mark, rather than being
  // refused.
  if (decodeJSON(r, body)) body.Backup = false;
  std::optional<Certificate> changed;
  base::Error err;
  if (eng_.Store) {
    err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
      for (auto& c : st.Certificates)
        if (c.ID == id) {
          c.CloudBackedUp = body.Backup;
          // The copy is taken after the change, so the reply shows the new mark. It also tells a
          // found id from an unknown one.
          changed = c;
        }
      return changed ? base::Error() : store::ErrNoStateChange;
    });
  }
  // Tested before err because an unknown id makes the mutation return ErrNoStateChange, and that
  // case must be answered as 404, not as a failed save.
  if (!changed) return writeErr(w, 404, "certificate not found");
  // The mark was not saved (and the state was rolled back): say so.
  if (err) return writeErr(w, 500, err.message());
  writeData(w, 200, *changed);
}

// Revokes at Apple first and removes the local record only after that succeeded. If Apple refuses,
// the record and its key stay in place.
void CertHandlers::handleCertRevoke(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  auto it = findInState<Certificate>(eng_.Store, &store::State::Certificates,
                                     [&](const Certificate& c) { return c.ID == id; });
  if (!it) return writeErr(w, 404, "certificate not found");
  if (!eng_.IsDemo()) {
    auto acct = eng_.activeAccountRecord();
    if (acct && acct->Mode == model::kModeFree)
      return writeErr(w, 403, "免费个人账号不支持远端吊销开发证书（7 天后自动过期）");
    // The API client takes the id alone, while the portal also needs the certificate's type. The
    // portal is tried when there is no API client, not when a revocation through it has failed.
    if (auto api = eng_.ascClient(); api.ok()) {
      if (auto err = api.client->RevokeCertificate(r.Ctx, id))
        return writeAppleErrWithLogs(w, "App Store Connect 吊销证书失败：", err, {});
    } else {
      auto portal = eng_.portalOrHybridClient(&r);
      if (!portal.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
      if (auto err = portal.client->RevokeCertificate(r.Ctx, id, it->Type))
        return writeAppleErrWithLogs(w, "Developer Portal 吊销证书失败：", err, {});
    }
  }
  bool removed = false;
  std::vector<std::string> affected;
  base::Error err;
  if (eng_.Store) {
    err = eng_.Store->Mutate([&](store::State& s) -> base::Error {
      // Removal and the search for affected profiles happen in one mutation, so both see the same
      // state. The profiles are only reported: they keep the revoked id in their lists.
      removed = std::erase_if(s.Certificates, [&](const Certificate& c) { return c.ID == id; }) > 0;
      if (!removed) return store::ErrNoStateChange;
      for (const auto& p : s.Profiles)
        if (std::find(p.CertificateIDs.begin(), p.CertificateIDs.end(), id) != p.CertificateIDs.end())
          affected.push_back(p.ID);
      return {};
    });
  }
  if (!removed) return writeErr(w, 404, "certificate not found");
  // Revoked at Apple, but the local record could not be removed (the state
  // was rolled back): the next refresh drops it.
  if (err) return writeErr(w, 500, err.message());
  // The profile list is invalidated as well, since profiles may refer to the certificate just
  // revoked.
  eng_.syncCache.invalidate({std::string(kCertsKey), "profiles"});
  json::Object o;
  o["revoked"] = id;
  // With no affected profiles the member holds a default value, not an empty array, and clients
  // must accept that.
  o["affected_profiles"] = affected.empty() ? json::Value() : valueOf(affected);
  writeData(w, 200, json::Value(std::move(o)));
}

}  // namespace vellumar::engine
