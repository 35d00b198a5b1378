// The push test console: channels and devices (nothing here calls Apple),
// sends through the cached senders with at most eight deliveries at once,
// the history cut at 500 records across all channels, and the app-side
// registration that finds or creates a channel for its bundle ID.
#include "engine/delivery/push.h"

#include <atomic>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "apple/apns.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "base/worker_group.h"
#include "certutil/certutil.h"
#include "engine/core/envelope.h"
#include "engine/core/sorted_json.h"
#include "engine/core/state_reply.h"
#include "store/store.h"

namespace vellumar::engine {

VELLUMAR_JSON_DEFINE(pushUnlockRequest);
VELLUMAR_JSON_DEFINE(pushChannelRequest);
VELLUMAR_JSON_DEFINE(pushDeviceRequest);
VELLUMAR_JSON_DEFINE(pushSendRequest);
VELLUMAR_JSON_DEFINE(pushRegisterRequest);

namespace {

using model::PushChannel;
using model::PushDevice;
using model::PushRecord;

// This bounds a single delivery and not the whole send. Each worker starts its own timeout when it
// picks up a device, so waiting for a free worker does not use it up.
constexpr auto kPushDeliveryTimeout = std::chrono::seconds(20);

// Returned from inside Mutate closures and recognised afterwards with base::Is, so that a handler
// can tell a missing channel from a store failure.
const base::Error errChannelGone = base::Error::Sentinel("channel not found");
// upsertDevice wraps this around the full refusal text, so a handler can match the kind with
// base::Is and still answer with the detailed message.
const base::Error errTooManyTags = base::Error::Sentinel("too many tags");

// The refusal of a tag list longer than a channel or device may hold, or
// empty.
std::string tooManyTags(size_t n) {
  // The cap itself is allowed; only a count above it is refused. Callers test the returned text
  // for emptiness, so it must never be empty for a refusal.
  if (n <= kPushTagsMax) return {};
  return fmt::format("{}: {}, at most {}", errTooManyTags.message(), n, kPushTagsMax);
}

// One delivery, whichever sender stands behind it.
using pushSend = std::function<base::Error(const base::Context&, const std::string& token, const std::string& topic,
                                           const std::string& title, const std::string& body, bool sandbox)>;

bool revoked(const model::Certificate& c) { return base::EqualFold(c.Status, "REVOKED"); }
// A zero ExpiresAt means no known end date and counts as not expired.
bool expired(const model::Certificate& c) { return !c.ExpiresAt.IsZero() && c.ExpiresAt.Before(base::Time::Now()); }

// The pointer leads into the state that was passed in, so it holds only while that state does.
// handlePushSend copies the certificate before leaving its View callback.
const model::Certificate* findCert(const store::State& st, std::string_view id) {
  for (const auto& c : st.Certificates)
    if (c.ID == id) return &c;
  return nullptr;
}

// One template serves both kinds of access: a const State from View yields a const channel
// pointer, a mutable one from Mutate yields a pointer that may be written through. The index in
// decltype is never evaluated, so an empty list does no harm there. Adding or erasing channels can
// invalidate the result.
template <class State>
auto findChannel(State& st, std::string_view id) -> decltype(&st.PushChannels[0]) {
  for (auto& ch : st.PushChannels)
    if (ch.ID == id) return &ch;
  return nullptr;
}

// The first refusal among texts a push route stores (each tag text counts
// alone), or empty when all fit the cap.
std::string pushTextTooLong(std::initializer_list<std::pair<std::string_view, std::string_view>> fields,
                            const std::vector<std::string>& tags) {
  // Fields are checked in the order the caller lists them, so a request with several overlong
  // texts is told about the first one only.
  for (const auto& [field, value] : fields)
    if (auto msg = textTooLong(field, value); !msg.empty()) return msg;
  for (const auto& t : tags)
    if (auto msg = textTooLong("tags", t); !msg.empty()) return msg;
  return {};
}

// "production" when blank; then exactly one of the two names.
base::Result<std::string> pushEnv(const std::string& env) {
  std::string e = base::IsBlank(env) ? std::string(model::kPushEnvProduction) : env;
  // The comparison is exact, with no trimming or case folding: "Sandbox" is refused, while a value
  // of spaces alone has already become production.
  if (e != model::kPushEnvProduction && e != model::kPushEnvSandbox)
    return base::Error::New("env must be production or sandbox");
  return e;
}

// Adds the device to the channel, or merges into the one with its token;
// the device that stands in the channel afterwards.
// Tags merged past the cap refuse the change (a device already holding more
// from before keeps them while nothing is added).
base::Result<PushDevice> upsertDevice(PushChannel& ch, const PushDevice& fresh, const std::string& name) {
  for (auto& d : ch.Devices) {
    // Tokens are compared as stored, which works because both callers pass them through
    // normalizePushToken first.
    if (d.Token != fresh.Token) continue;
    std::vector<std::string> merged = d.Tags;
    merged.insert(merged.end(), fresh.Tags.begin(), fresh.Tags.end());
    // The device's own tags come first in the list, so their order and spelling win. Stored "Beta"
    // merged with "beta" and "qa" gives "Beta", "qa".
    merged = normalizeTags(merged);
    if (merged.size() > d.Tags.size())
      if (auto msg = tooManyTags(merged.size()); !msg.empty()) return base::Error::Wrap(msg, errTooManyTags);
    // Assigned only after the cap check, so a refused merge leaves the device as it was.
    d.Tags = std::move(merged);
    // This uses the name as requested and not fresh.Name, which newPushDevice has already filled
    // with "Device" when blank. Taking that one would overwrite a real name each time a token
    // registers again without one.
    if (!name.empty()) d.Name = name;
    // A merge keeps the ID and CreatedAt of the stored device; those made for the fresh one are
    // dropped.
    return d;
  }
  // The tag count of a new device is not tested here. Both callers refuse an overlong list before
  // they enter Mutate.
  ch.Devices.push_back(fresh);
  return fresh;
}

// Builds a device that belongs to no channel yet. Handlers call it before Mutate, so a failed ID
// is answered before any state is touched; upsertDevice then decides whether the device is added
// or only lends its tags.
base::Result<PushDevice> newPushDevice(const std::string& token, const std::string& name,
                                       const std::vector<std::string>& tags) {
  PushDevice d;
  d.ID = TRY(base::NewLocalID("push_dev"));
  d.Token = token;
  d.Name = base::IsBlank(name) ? std::string("Device") : name;
  d.Tags = normalizeTags(tags);
  d.CreatedAt = base::Time::Now();
  return d;
}

// The targets of a send in the channel's order, each device once.
std::vector<PushDevice> sendTargets(const PushChannel& ch, const pushSendRequest& req) {
  std::set<std::string> ids;
  auto addID = [&](const std::string& id) {
    std::string t = base::TrimSpaceCopy(id);
    // Blank IDs are dropped, so a request with only blank IDs counts as one that names no device.
    if (!t.empty()) ids.insert(t);
  };
  addID(req.DeviceID);
  for (const auto& id : req.DeviceIDs) addID(id);
  // The single tag and the tag list go through the same normalising, so both forms of the request
  // select alike.
  std::vector<std::string> tagInput{req.Tag};
  tagInput.insert(tagInput.end(), req.Tags.begin(), req.Tags.end());
  std::set<std::string> tags;
  for (const auto& t : normalizeTags(tagInput)) tags.insert(base::ToLower(t));
  // No filter at all means the whole channel. An ID that matches nothing still counts as a filter,
  // so it yields an empty list and not a send to everyone.
  if (ids.empty() && tags.empty()) return ch.Devices;
  std::vector<PushDevice> out;
  for (const auto& d : ch.Devices) {
    // IDs and tags add up and do not narrow each other: asking for device "d2" and tag "QA" picks
    // d2 and also each device tagged "qa". Walking the channel's list, not the filters, keeps its
    // order and prevents doubles.
    bool hit = ids.count(d.ID) > 0;
    for (const auto& t : d.Tags)
      if (!hit && tags.count(base::ToLower(t))) hit = true;
    if (hit) out.push_back(d);
  }
  return out;
}

}  // namespace

// Tokens pasted in groups or in capitals must end up as one spelling, since upsertDevice finds an
// existing device by plain equality. "AB12 CD34" becomes "ab12cd34". Handlers measure the minimum
// length on this result, so spaces do not count towards it.
std::string normalizePushToken(std::string_view token) {
  return base::ToLower(base::TrimSpace(base::ReplaceAll(token, " ", "")));
}

// Splits every input with splitTags and keeps the first spelling of each tag in input order,
// comparing without case: "Beta", "beta", "qa" gives "Beta", "qa". The tag cap is counted on this
// result, so duplicates do not use it up.
std::vector<std::string> normalizeTags(const std::vector<std::string>& inputs) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& in : inputs)
    for (auto& piece : splitTags(in))
      if (seen.insert(base::ToLower(piece)).second) out.push_back(std::move(piece));
  return out;
}

void PushHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/account/push/eligible-certs", this, &PushHandlers::handlePushEligibleCerts);
  t.route("POST /api/account/push/unlock-cert", this, &PushHandlers::handlePushUnlockCert);
  t.route("GET /api/account/push/channels", this, &PushHandlers::handlePushChannels);
  t.route("POST /api/account/push/channels", this, &PushHandlers::handlePushChannelCreate);
  t.route("DELETE /api/account/push/channels/{id}", this, &PushHandlers::handlePushChannelDelete);
  t.route("GET /api/account/push/channels/{id}/devices", this, &PushHandlers::handlePushDevices);
  t.route("POST /api/account/push/channels/{id}/devices", this, &PushHandlers::handlePushDeviceCreate);
  t.route("DELETE /api/account/push/channels/{id}/devices/{did}", this, &PushHandlers::handlePushDeviceDelete);
  t.route("POST /api/account/push/channels/{id}/send", this, &PushHandlers::handlePushSend);
  t.route("GET /api/account/push/channels/{id}/history", this, &PushHandlers::handlePushHistory);
  t.route("POST /api/account/push/register", this, &PushHandlers::handlePushRegister);
  // The same handler answers both registration paths, so any change to it shows on both.
  t.route("POST /api/push/register", this, &PushHandlers::handlePushRegister);
}

void PushHandlers::handlePushEligibleCerts(net::ResponseWriter& w, net::Request& r) {
  writeStateDataKept(w, r, eng_.Store, [](const store::State& st) {
    json::Array out;
    // Both the flag and the payload are required, since a set HasP12 alone does not prove that
    // there is anything to load. Revoked and expired certificates are still listed; creating a
    // channel with one is what gets refused.
    for (const auto& c : st.Certificates)
      if (base::Contains(c.Type, "PUSH") && c.HasP12 && !base::IsBlank(c.P12Base64)) out.push_back(valueOf(c));
    return json::Value(std::move(out));
  });
}

// Checks a password against the stored p12 and reports what the file contains. Nothing is written
// to the store, so "unlocked" describes this one request and leaves no lasting state.
void PushHandlers::handlePushUnlockCert(net::ResponseWriter& w, net::Request& r) {
  pushUnlockRequest req;
  if (auto err = decodeJSON(r, req)) return writeErr(w, 400, err.message());
  auto c = findInState<model::Certificate>(eng_.Store, &store::State::Certificates,
                                          [&](const model::Certificate& cert) { return cert.ID == req.CertID; });
  if (!c) return writeErr(w, 404, "push certificate not found");
  if (c->P12Base64.empty()) return writeErr(w, 400, "certificate has no p12 payload");
  auto p12 = base::Base64Decode(c->P12Base64);
  // The payload comes from the store and not from the request, so a decoding failure answers 500,
  // while a wrong password below answers 400.
  if (!p12.ok()) return writeErr(w, 500, p12.error().message());
  auto info = certutil::ParseP12(*p12, req.Password);
  if (!info.ok()) return writeErr(w, 400, "invalid p12 password: " + info.error().message());
  // The parsed info is sent back to the client, so the private key has to be cleared before
  // valueOf turns it into JSON.
  info->PrivateKeyPEM.clear();
  json::Object o;
  o["cert_id"] = c->ID;
  o["unlocked"] = true;
  o["info"] = valueOf(*info);
  writeData(w, 200, json::Value(std::move(o)));
}

void PushHandlers::handlePushChannels(net::ResponseWriter& w, net::Request& r) {
  // The explicit reference return type matters: without it the lambda would return the channel
  // list by value and copy it on each request.
  writeStateDataKept(w, r, eng_.Store, [](const store::State& st) -> const auto& { return st.PushChannels; });
}

// Fills the token members of a new channel; an error has been answered.
bool PushHandlers::resolvePushTokenKey(net::ResponseWriter& w, const pushChannelRequest& req, PushChannel& ch,
                                 std::string& key) {
  // Required in demo mode as well, because each delivery takes its topic from the channel's bundle
  // ID.
  if (base::IsBlank(req.BundleID)) {
    writeErr(w, 400, "bundle_id is required for token channels (used as apns-topic)");
    return false;
  }
  key = base::TrimSpaceCopy(req.P8);
  std::string keyID = base::TrimSpaceCopy(req.KeyID), teamID = base::TrimSpaceCopy(req.TeamID);
  auto acct = eng_.activeAccountRecord();
  // With an active account this replaces whatever was pasted, key and both IDs together. Without
  // an account the request's own values stay and face the checks below.
  if (req.UseAccountKey) {
    if (acct) {
      key = base::TrimSpaceCopy(eng_.Store->AccountSecret(acct->ID).P8PEM);
      keyID = acct->KeyID;
      teamID = acct->TeamID;
    }
  } else if (key.empty() && acct) {
    // Reached only when no key was pasted. A pasted key without a Key ID is therefore not
    // completed from the account, whose IDs belong to another key; it is refused further down
    // outside demo mode.
    key = base::TrimSpaceCopy(eng_.Store->AccountSecret(acct->ID).P8PEM);
    if (keyID.empty()) keyID = acct->KeyID;
    if (teamID.empty()) teamID = acct->TeamID;
  }
  // A key that is present must be valid even in demo mode; only a missing one is excused there.
  if (!key.empty()) {
    if (auto err = validateP8(key)) {
      writeErr(w, 400, "无效的 .p8 私钥：" + err.message());
      return false;
    }
  }
  bool demo = eng_.IsDemo();
  if (!demo && key.empty()) {
    writeErr(w, 400, "token 通道需要 .p8 私钥：请先在「账号与团队」导入 API Key，或在创建通道时粘贴 AuthKey 内容");
    return false;
  }
  if (!demo && (keyID.empty() || teamID.empty())) {
    writeErr(w, 400, "token 通道需要 Key ID 与 Team ID");
    return false;
  }
  ch.KeyID = keyID;
  ch.TeamID = teamID;
  // The channel records just that a key exists. The key travels back through the out parameter,
  // and the caller stores it among the secrets.
  ch.HasKey = !key.empty();
  return true;
}

void PushHandlers::handlePushChannelCreate(net::ResponseWriter& w, net::Request& r) {
  // The push keys live in the store's secrets beside the state.
  pushChannelRequest req;
  if (auto err = decodeJSON(r, req)) return writeErr(w, 400, err.message());
  if (auto msg = pushTextTooLong({{"name", req.Name},
                                  {"cert_id", req.CertID},
                                  {"auth_mode", req.AuthMode},
                                  {"key_id", req.KeyID},
                                  {"team_id", req.TeamID},
                                  {"env", req.Env},
                                  {"bundle_id", req.BundleID}},
                                 req.Tags);
      !msg.empty())
    return writeErr(w, 400, msg);
  std::string mode = base::ToLower(base::TrimSpace(req.AuthMode));
  // Without an explicit mode, the presence of a certificate ID decides: with cert_id the channel
  // uses the certificate, otherwise a token.
  if (mode.empty()) mode = base::IsBlank(req.CertID) ? model::kPushAuthToken : model::kPushAuthCert;
  if (mode != model::kPushAuthCert && mode != model::kPushAuthToken)
    return writeErr(w, 400, "auth_mode must be cert or token");
  auto env = pushEnv(req.Env);
  if (!env.ok()) return writeErr(w, 400, env.error().message());
  PushChannel ch;
  auto id = base::NewLocalID("push_channel");
  if (!id.ok()) return writeErr(w, 500, id.error().message());
  ch.ID = *id;
  ch.Name = req.Name;
  ch.AuthMode = mode;
  ch.Env = *env;
  ch.BundleID = base::TrimSpaceCopy(req.BundleID);
  ch.Tags = normalizeTags(req.Tags);
  // Counted after normalising, so a list with repeated tags may pass although its raw form is
  // longer than the cap.
  if (auto msg = tooManyTags(ch.Tags.size()); !msg.empty()) return writeErr(w, 400, msg);
  ch.CreatedAt = base::Time::Now();
  std::string key;
  if (mode == model::kPushAuthCert) {
    if (base::IsBlank(req.CertID)) return writeErr(w, 400, "cert_id is required for certificate channels");
    auto c = findInState<model::Certificate>(eng_.Store, &store::State::Certificates,
                                            [&](const model::Certificate& cert) { return cert.ID == req.CertID; });
    if (!c) return writeErr(w, 404, "push certificate not found");
    if (!c->HasP12 || base::IsBlank(c->P12Base64))
      return writeErr(w, 400,
                      "所选推送证书缺少本地 .p12 私钥，无法用于建立 APNs TLS 连接；请在本控制台重新签发证书或改用 Token (.p8) 模式");
    if (revoked(*c) || expired(*c)) return writeErr(w, 400, "推送证书已吊销或已过期");
    // Only the ID is kept, not the certificate. Each send looks it up again, and so notices a
    // certificate that was revoked, expired or removed after the channel was made.
    ch.CertID = req.CertID;
  } else if (!resolvePushTokenKey(w, req, ch, key)) {
    return;
  }
  // The fixed name can only reach certificate channels, because resolvePushTokenKey has already
  // refused a token channel without a bundle ID.
  if (ch.Name.empty()) ch.Name = ch.BundleID.empty() ? std::string("APNs Channel") : ch.BundleID;
  auto err = eng_.Store->Mutate([&](store::State& s) -> base::Error {
    s.PushChannels.push_back(ch);
    return {};
  });
  if (err) return writeStoreErr(w, eng_.Store, err);
  // The key stays empty for certificate channels and for keyless demo channels, which then write
  // no secret.
  if (!key.empty()) {
    if (auto kerr = eng_.Store->SetPushSecret(ch.ID, key)) return writeStoreErr(w, eng_.Store, kerr);
  }
  writeData(w, 200, ch);
}

void PushHandlers::handlePushChannelDelete(net::ResponseWriter& w, net::Request& r) {
  // The push keys live in the store's secrets beside the state.
  std::string id = r.PathValue("id");
  // Set inside the closure so that the handler can tell an unknown ID from a failed save once
  // Mutate has returned.
  bool removed = false;
  auto err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
    auto before = st.PushChannels.size();
    // The devices go with the channel that holds them. PushRecords is a separate list and is not
    // touched here.
    std::erase_if(st.PushChannels, [&](const PushChannel& c) { return c.ID == id; });
    removed = st.PushChannels.size() != before;
    return removed ? base::Error() : store::ErrNoStateChange;
  });
  if (err) return writeStoreErr(w, eng_.Store, err);
  if (!removed) return writeErr(w, 404, "channel not found");
  (void)eng_.Store->SetPushSecret(id, "");
  json::Object o;
  o["deleted"] = id;
  writeData(w, 200, json::Value(std::move(o)));
}

void PushHandlers::handlePushDevices(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  // A null pointer from the callback stands for an unknown channel, which differs from a channel
  // with an empty device list. The 404 is then written here, since the helper reports false.
  bool found = writeStateFoundKeptFor(w, r, eng_.Store, [&](const store::State& st) -> const std::vector<PushDevice>* {
    const PushChannel* ch = findChannel(st, id);
    return ch ? &ch->Devices : nullptr;
  });
  if (!found) writeErr(w, 404, "channel not found");
}

void PushHandlers::handlePushDeviceCreate(net::ResponseWriter& w, net::Request& r) {
  pushDeviceRequest req;
  if (auto err = decodeJSON(r, req)) return writeErr(w, 400, err.message());
  if (auto msg = pushTextTooLong({{"token", req.Token}, {"name", req.Name}}, req.Tags); !msg.empty())
    return writeErr(w, 400, msg);
  std::string token = normalizePushToken(req.Token);
  if (token.size() < kPushMinTokenBytes) return writeErr(w, 400, "invalid device token");
  auto fresh = newPushDevice(token, req.Name, req.Tags);
  if (!fresh.ok()) return writeErr(w, 500, fresh.error().message());
  if (auto msg = tooManyTags(fresh->Tags.size()); !msg.empty()) return writeErr(w, 400, msg);
  std::string id = r.PathValue("id");
  // Filled inside Mutate with a copy of the device as it stands afterwards, which after a merge
  // differs from the fresh one. It is read only once all errors have been answered, so it holds a
  // value by then.
  std::optional<PushDevice> result;
  auto err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
    PushChannel* ch = findChannel(st, id);
    if (!ch) return errChannelGone;
    // TRY leaves the closure with the error of upsertDevice, which therefore comes back as the
    // error of Mutate.
    result = TRY(upsertDevice(*ch, *fresh, req.Name));
    return {};
  });
  // The two sentinels are sorted out before the general store error, because they are faults of
  // the request and need 404 and 400.
  if (base::Is(err, errChannelGone)) return writeErr(w, 404, "channel not found");
  if (base::Is(err, errTooManyTags)) return writeErr(w, 400, err.message());
  if (err) return writeStoreErr(w, eng_.Store, err);
  writeData(w, 200, *result);
}

void PushHandlers::handlePushDeviceDelete(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id"), did = r.PathValue("did");
  bool removed = false;
  auto err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
    PushChannel* ch = findChannel(st, id);
    // An unknown channel leaves removed false, so it gets the same "device not found" answer as an
    // unknown device.
    if (!ch) return store::ErrNoStateChange;
    auto before = ch->Devices.size();
    std::erase_if(ch->Devices, [&](const PushDevice& d) { return d.ID == did; });
    removed = ch->Devices.size() != before;
    return removed ? base::Error() : store::ErrNoStateChange;
  });
  if (err) return writeStoreErr(w, eng_.Store, err);
  if (!removed) return writeErr(w, 404, "device not found");
  json::Object o;
  o["deleted"] = did;
  writeData(w, 200, json::Value(std::move(o)));
}

// The sender of a live send; an error has been answered when none comes back.
std::optional<PushHandlers::pushSender> PushHandlers::pushSenderFor(net::ResponseWriter& w, const PushChannel& ch,
                                                        const model::Certificate* cert) {
  // Certificate channels go past this block, where cert is dereferenced without a check. The
  // caller must pass a certificate for them; token channels may pass null.
  if (ch.AuthMode == model::kPushAuthToken) {
    std::string key = base::TrimSpaceCopy(eng_.Store->PushSecret(ch.ID));
    std::string keyID = ch.KeyID, teamID = ch.TeamID;
    // The channel's own values come first, and the active account fills only the gaps. A channel
    // registered before any account existed can therefore send once one is active.
    if (key.empty() || keyID.empty() || teamID.empty()) {
      auto acct = eng_.activeAccountRecord();
      if (!acct) {
        writeErr(w, 400, "token 通道缺少 .p8 私钥与 Team ID，请先导入 App Store Connect API Key");
        return std::nullopt;
      }
      if (key.empty()) key = base::TrimSpaceCopy(eng_.Store->AccountSecret(acct->ID).P8PEM);
      if (keyID.empty()) keyID = acct->KeyID;
      if (teamID.empty()) teamID = acct->TeamID;
    }
    // The account may itself lack a part, so completeness is tested again after the gaps are
    // filled.
    if (key.empty() || keyID.empty() || teamID.empty()) {
      writeErr(w, 400, "token 通道缺少 .p8 私钥、Key ID 或 Team ID");
      return std::nullopt;
    }
    auto s = eng_.apnsSender(keyID, teamID, key);
    if (!s.ok()) {
      writeErr(w, 400, s.error().message());
      return std::nullopt;
    }
    std::shared_ptr<apple::APNS> sender = *s;
    // The lambda holds its own shared pointer, because the local result is gone by the time the
    // workers call the sender.
    return pushSender{[sender](const base::Context& ctx, const std::string& token, const std::string& topic,
                               const std::string& title, const std::string& body, bool sandbox) {
      return sender->Send(ctx, token, topic, title, body, sandbox);
    }};
  }
  if (base::IsBlank(cert->P12Base64)) {
    writeErr(w, 400, "push certificate is missing a p12 payload");
    return std::nullopt;
  }
  auto s = eng_.apnsCertSender(cert->P12Base64, cert->Password);
  if (!s.ok()) {
    // Undecodable base64 is reported like a missing payload. The test relies on the wording of the
    // error text, so it must change together with that wording.
    bool badBase64 = base::Contains(s.error().message(), "illegal base64");
    writeErr(w, 400, badBase64 ? "push certificate is missing a p12 payload" : s.error().message());
    return std::nullopt;
  }
  std::shared_ptr<apple::APNSCert> sender = *s;
  return pushSender{[sender](const base::Context& ctx, const std::string& token, const std::string& topic,
                             const std::string& title, const std::string& body, bool sandbox) {
    return sender->Send(ctx, token, topic, title, body, sandbox);
  }};
}

void PushHandlers::handlePushSend(net::ResponseWriter& w, net::Request& r) {
  pushSendRequest req;
  if (auto err = decodeJSON(r, req)) return writeErr(w, 400, err.message());
  if (req.Title.empty() && req.Body.empty()) return writeErr(w, 400, "title or body is required");
  // Refused here, in demo mode too: the service would refuse it for every
  // device, and the history keeps what was sent.
  if (size_t n = apple::apnsPayload(req.Title, req.Body).size(); n > apple::kAPNsMaxPayloadBytes)
    return writeErr(w, 400, fmt::format("push payload is {} bytes, at most {} are accepted: shorten the title or body",
                                        n, apple::kAPNsMaxPayloadBytes));
  // The channel and its certificate, copied alone: the sends run without
  // the store's lock.
  std::optional<PushChannel> chp;
  std::optional<model::Certificate> certCopy;
  std::string channelID = r.PathValue("id");
  (void)eng_.Store->View([&](const store::State& st) -> base::Error {
    if (const PushChannel* c = findChannel(st, channelID)) {
      chp = *c;
      // A certificate that no longer exists leaves certCopy empty, which is refused below along
      // with a revoked one.
      if (c->AuthMode != model::kPushAuthToken)
        if (const model::Certificate* cert = findCert(st, c->CertID)) certCopy = *cert;
    }
    return {};
  });
  if (!chp) return writeErr(w, 404, "channel not found");
  const PushChannel& ch = *chp;
  // The targets are copies as well, so a device deleted while the send runs is still delivered to
  // and recorded.
  std::vector<PushDevice> targets = sendTargets(ch, req);
  if (targets.empty()) return writeErr(w, 400, "channel has no matching device tokens");
  const model::Certificate* cert = nullptr;
  if (ch.AuthMode != model::kPushAuthToken) {
    cert = certCopy ? &*certCopy : nullptr;
    if (!cert || revoked(*cert)) return writeErr(w, 400, "推送证书不存在或已被吊销");
    if (expired(*cert)) return writeErr(w, 400, "推送证书已过期");
  }
  bool demo = eng_.IsDemo();
  std::optional<pushSender> sender;
  // Demo mode never asks for a sender, so it works without a key. The earlier checks on channel,
  // targets and certificate apply to it all the same.
  if (!demo) {
    sender = pushSenderFor(w, ch, cert);
    if (!sender) return;
  }
  // Sized up front so that each worker writes only its own slot. That needs no lock and keeps the
  // records in target order, whichever delivery ends first.
  std::vector<PushRecord> records(targets.size());
  // Fills what both modes share. Status and CreatedAt are left to the caller, and a failed ID
  // comes back as an error.
  auto newRecord = [&](const PushDevice& d) -> base::Result<PushRecord> {
    PushRecord rec;
    rec.ID = TRY(base::NewLocalID("push_rec"));
    rec.ChannelID = ch.ID;
    rec.DeviceID = d.ID;
    rec.Token = d.Token;
    rec.Title = req.Title;
    rec.Body = req.Body;
    rec.Env = ch.Env;
    return rec;
  };
  if (demo) {
    base::Time now = base::Time::Now();
    for (size_t i = 0; i < targets.size(); ++i) {
      auto rec = newRecord(targets[i]);
      // In demo mode a failed ID ends the request before anything is stored. The live branch
      // instead notes it as a failed record, since other deliveries may already be out.
      if (!rec.ok()) return writeErr(w, 500, rec.error().message());
      rec->Status = model::kPushStatusDelivered;
      rec->CreatedAt = now;
      records[i] = std::move(*rec);
    }
  } else {
    bool sandbox = ch.Env == model::kPushEnvSandbox;
    base::WorkerGroup group(kPushSendWorkers, r.Ctx);
    for (size_t i = 0; i < targets.size(); ++i) {
      // The index is captured by value because the loop goes on changing it. The rest is captured
      // by reference, so the group must be waited for before these locals go away.
      group.Go([&, i](const base::Context& ctx) -> base::Error {
        auto rec = newRecord(targets[i]);
        PushRecord out = rec.ok() ? std::move(*rec) : PushRecord{};
        out.CreatedAt = base::Time::Now();
        base::Error err = rec.ok() ? base::Error() : rec.error();
        // Skipped when the record got no ID, so nothing is sent that could not be recorded. If
        // Send keeps to its context, 20 unresponsive devices at eight at once take three rounds,
        // about 60 seconds.
        if (!err) err = (*sender)(ctx.WithTimeout(kPushDeliveryTimeout), targets[i].Token, ch.BundleID, req.Title,
                                  req.Body, sandbox);
        out.Status = err ? model::kPushStatusFailed : model::kPushStatusDelivered;
        if (err) out.Error = err.message();
        records[i] = std::move(out);
        // A failed delivery is reported in its record and not to the group, so one bad token does
        // not make the whole send fail.
        return {};
      });
    }
    (void)group.Wait();
  }
  // Deliveries that went out stay out; an unsaved history is still a failure.
  if (auto err = eng_.Store->Mutate([&](store::State& s) -> base::Error {
        // New records go in front, so the cut removes the oldest at the end: 498 stored plus 5 new
        // makes 503, and the last three are dropped, whichever channel they belong to. The records
        // are copied because the reply still needs them.
        s.PushRecords.insert(s.PushRecords.begin(), records.begin(), records.end());
        if (s.PushRecords.size() > kPushHistoryMax) s.PushRecords.resize(kPushHistoryMax);
        return {};
      }))
    return writeStoreErr(w, eng_.Store, err);
  json::Object o;
  // Counts the devices tried, failed ones included; the outcome of each is in its record.
  o["sent"] = json::Value(static_cast<int64_t>(targets.size()));
  o["records"] = valueOf(records);
  o["mode"] = std::string(modeName(demo));
  writeData(w, 200, json::Value(std::move(o)));
}

void PushHandlers::handlePushHistory(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  writeStateDataKept(w, r, eng_.Store, [&](const store::State& st) {
    // The pointers lead into the state, so they are turned into text inside the callback and do
    // not outlive it. The order is that of the stored list, newest send first. An unknown channel
    // simply yields an empty list.
    std::vector<const PushRecord*> mine;
    for (const auto& rec : st.PushRecords)
      if (rec.ChannelID == id) mine.push_back(&rec);
    return encodedReply{sortedText(mine)};
  });
}

void PushHandlers::handlePushRegister(net::ResponseWriter& w, net::Request& r) {
  // The push keys live in the store's secrets beside the state.
  pushRegisterRequest req;
  if (auto err = decodeJSON(r, req)) return writeErr(w, 400, err.message());
  if (auto msg = pushTextTooLong({{"channel_id", req.ChannelID},
                                  {"bundle_id", req.BundleID},
                                  {"token", req.Token},
                                  {"name", req.Name},
                                  {"env", req.Env}},
                                 req.Tags);
      !msg.empty())
    return writeErr(w, 400, msg);
  std::string token = normalizePushToken(req.Token);
  if (token.size() < kPushMinTokenBytes) return writeErr(w, 400, "invalid device token");
  auto env = pushEnv(req.Env);
  if (!env.ok()) return writeErr(w, 400, env.error().message());
  std::vector<std::string> tags = normalizeTags(req.Tags);
  if (auto msg = tooManyTags(tags.size()); !msg.empty()) return writeErr(w, 400, msg);
  std::string channelID = base::TrimSpaceCopy(req.ChannelID);
  std::string bundle = base::TrimSpaceCopy(req.BundleID);
  bool created = false;
  // An explicit channel ID wins, and the bundle ID is then not compared with the channel's own. An
  // unknown ID is refused and never creates a channel.
  if (!channelID.empty()) {
    if (!holdsInState(eng_.Store, [&](const store::State& st) { return findChannel(st, channelID) != nullptr; }))
      return writeErr(w, 404, "channel not found");
  } else {
    (void)eng_.Store->View([&](const store::State& st) -> base::Error {
      for (const auto& ch : st.PushChannels) {
        // The first stored channel with this bundle ID wins. The environment narrows the search
        // only when the request sent one: without env, a sandbox channel also matches, although
        // the value has defaulted to production.
        if (!bundle.empty() && base::EqualFold(ch.BundleID, bundle) && (req.Env.empty() || ch.Env == *env)) {
          channelID = ch.ID;
          break;
        }
      }
      return {};
    });
    if (channelID.empty()) {
      // Reached only after the search, which skips every channel when the bundle ID is blank.
      if (bundle.empty()) return writeErr(w, 400, "channel_id or bundle_id is required");
      PushChannel ch;
      auto id = base::NewLocalID("push_channel");
      if (!id.ok()) return writeErr(w, 500, id.error().message());
      ch.ID = *id;
      ch.Name = req.BundleID;
      ch.BundleID = req.BundleID;
      ch.AuthMode = model::kPushAuthToken;
      ch.Env = *env;
      ch.CreatedAt = base::Time::Now();
      // Without an active account the channel is still created, just without key and IDs;
      // pushSenderFor looks for an account again when it sends.
      if (auto acct = eng_.activeAccountRecord()) {
        ch.KeyID = acct->KeyID;
        ch.TeamID = acct->TeamID;
        std::string p8 = eng_.Store->AccountSecret(acct->ID).P8PEM;
        if (!base::IsBlank(p8)) {
          ch.HasKey = true;
          (void)eng_.Store->SetPushSecret(ch.ID, p8);
        }
      }
      // The key is stored before the channel here, which is why a failed save has to take it back.
      if (auto err = eng_.Store->Mutate([&](store::State& s) -> base::Error {
            s.PushChannels.push_back(ch);
            return {};
          })) {
        // The key was written for a channel that is not stored.
        if (ch.HasKey) (void)eng_.Store->SetPushSecret(ch.ID, "");
        return writeStoreErr(w, eng_.Store, err);
      }
      channelID = ch.ID;
      created = true;
    }
  }
  auto fresh = newPushDevice(token, req.Name, tags);
  if (!fresh.ok()) return writeErr(w, 500, fresh.error().message());
  std::optional<PushDevice> device;
  // The lookup or creation above was a separate step, so the channel is searched again by ID. A
  // pointer from the earlier step would not be valid here.
  auto err = eng_.Store->Mutate([&](store::State& s) -> base::Error {
    PushChannel* ch = findChannel(s, channelID);
    if (!ch) return errChannelGone;
    device = TRY(upsertDevice(*ch, *fresh, req.Name));
    return {};
  });
  if (base::Is(err, errTooManyTags)) return writeErr(w, 400, err.message());
  // A channel deleted in between is not treated as an error. The reply then carries registered
  // false and an empty device.
  if (err && !base::Is(err, errChannelGone)) return writeStoreErr(w, eng_.Store, err);
  json::Object o;
  o["registered"] = device.has_value();
  o["device"] = valueOf(device.value_or(PushDevice{}));
  o["channel_id"] = channelID;
  o["created_channel"] = created;
  o["env"] = *env;
  o["mode"] = std::string(modeName(eng_.IsDemo()));
  writeData(w, 200, json::Value(std::move(o)));
}

}  // namespace vellumar::engine
