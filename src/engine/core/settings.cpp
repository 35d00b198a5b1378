// The user's settings: network summary, outgoing proxy and its reachability
// test, agreements (local ones and Apple's own), free-form advanced settings
// and the switch between demo and live mode.
#include "engine/core/settings.h"
#include "engine/core/settings_handlers.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>

#include "apple/iris.h"
#include "base/netif.h"
#include "base/socket.h"
#include "base/strings.h"
#include "engine/core/envelope.h"
#include "engine/core/gateway.h"
#include "engine/core/static_tables.h"
#include "net/client.h"
#include "net/dial.h"
#include "net/server.h"
#include "store/store.h"

namespace vellumar::engine {

VELLUMAR_JSON_DEFINE(LANAddress);

// Builds the result in two passes: it filters the interface addresses down to usable IPv4 ones,
// then sorts them by interface index. The result is empty when nothing passes the filters.
std::vector<LANAddress> lanAddresses() {
  struct found {
    unsigned index;
    size_t seq;
    LANAddress addr;
  };
  std::vector<found> all;
  for (const auto& it : base::InterfaceAddresses()) {
    if (!it.hasNetmask || !it.up || it.loopback) continue;
    std::string v4 = base::IPv4Of(it);
    // The copy below reads exactly four bytes, so an entry that yields any other length, such as
    // one without an IPv4 address, has to be dropped first.
    if (v4.size() != 4) continue;
    in_addr a{};
    std::memcpy(&a, v4.data(), 4);
    uint32_t host = ntohl(a.s_addr);
    if ((host >> 24) == 127 || (host >> 16) == 0xA9FE) continue;  // loopback, 169.254/16
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &a, text, sizeof text)) continue;
    all.push_back({it.index, all.size(), {it.name, text, std::string("http://") + text}});
  }
  // Interfaces in the system's (index) order, addresses as listed within.
  std::stable_sort(all.begin(), all.end(), [](const found& x, const found& y) { return x.index < y.index; });
  std::vector<LANAddress> out;
  for (auto& f : all) out.push_back(std::move(f.addr));
  return out;
}

int portOf(std::string_view hostport) {
  std::string host;
  int port = 0;
  if (net::SplitHostPort(hostport, host, port)) return 0;
  return port;
}

namespace {

constexpr std::string_view kInvalidProxyURL =
    "invalid proxy URL, expected http://host:port, https://host:port or socks5://host:port";
// Local acceptances are kept inside the free-form advanced settings under this key. That is why
// the advanced handlers have to hide it when reading and carry it over when writing.
constexpr std::string_view kAgreementsKey = "agreements";
constexpr auto kProxyDialTimeout = std::chrono::seconds(5);

struct proxyBody {
  std::string Proxy;
  static constexpr auto JsonFields() { return std::tuple{json::Field("proxy", &proxyBody::Proxy)}; }
};
VELLUMAR_JSON_DECLARE(proxyBody);
VELLUMAR_JSON_DEFINE(proxyBody);

// The ids list is the complete set of local acceptances to keep, and in live mode its entries are
// also sent to Apple. The single agreement_id is used only for Apple and never reaches the local
// set.
struct agreementsBody {
  std::vector<std::string> IDs;
  std::string AgreementID;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("ids", &agreementsBody::IDs), json::Field("agreement_id", &agreementsBody::AgreementID)};
  }
};
VELLUMAR_JSON_DECLARE(agreementsBody);
VELLUMAR_JSON_DEFINE(agreementsBody);

struct modeBody {
  std::string Mode;
  // Optional so that a missing field can be told from an explicit false, which asks for live mode.
  std::optional<bool> Demo;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("mode", &modeBody::Mode), json::Field("demo", &modeBody::Demo)};
  }
};
VELLUMAR_JSON_DECLARE(modeBody);
VELLUMAR_JSON_DEFINE(modeBody);

// These values are only sent beside the stored settings as a reference; they are neither merged
// into them nor written to the store.
json::Object advancedDefaults() {
  json::Object d;
  d["concurrency"] = 4;
  d["chunk_retries"] = 3;
  d["default_platform"] = "IOS";
  d["auto_open_browser"] = true;
  d["keep_history_days"] = 30;
  return d;
}

// Now in UTC, whole seconds, written with Z.
std::string acceptanceTime() { return base::Time::Unix(base::Time::Now().UnixSeconds()).Format(); }

bool isLocalAgreement(std::string_view id) {
  return std::any_of(agreementLinks.begin(), agreementLinks.end(), [&](const agreementLink& l) { return l.ID == id; });
}

// The local acceptances; any other JSON type than an object counts as none.
json::Object localAcceptances(const json::Object& advanced) {
  // Returns a copy, so the result stays usable after the store callback that supplied the settings
  // has ended.
  auto it = advanced.find(kAgreementsKey);
  if (it == advanced.end() || !it->second.asObject()) return {};
  return *it->second.asObject();
}

// A proxy setting the clients can use: a URL with a host and one of the
// four schemes.
bool validProxyURL(std::string_view text) {
  auto u = net::ParseURL(text);
  if (!u.ok() || u->host.empty()) return false;
  return u->scheme == "http" || u->scheme == "https" || u->scheme == "socks5" || u->scheme == "socks5h";
}

}  // namespace

void SettingsHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/settings/mode", this, &SettingsHandlers::handleSettingsMode);
  // POST and PUT share one handler, so a mode change behaves the same with either verb.
  t.route("POST /api/settings/mode", this, &SettingsHandlers::handleSettingsModeUpdate);
  t.route("PUT /api/settings/mode", this, &SettingsHandlers::handleSettingsModeUpdate);
  t.route("GET /api/settings/network", this, &SettingsHandlers::handleSettingsNetwork);
  t.route("PUT /api/settings/network/proxy", this, &SettingsHandlers::handleSettingsProxy);
  t.route("GET /api/settings/network/proxy/test", this, &SettingsHandlers::handleSettingsProxyTest);
  t.route("GET /api/settings/agreements", this, &SettingsHandlers::handleSettingsAgreements);
  t.route("PUT /api/settings/agreements", this, &SettingsHandlers::handleSettingsAgreementsUpdate);
  t.route("GET /api/settings/advanced", this, &SettingsHandlers::handleSettingsAdvanced);
  t.route("PUT /api/settings/advanced", this, &SettingsHandlers::handleSettingsAdvancedUpdate);
}

// ---- network and proxy ----

json::Object SettingsHandlers::networkInfo() const {
  std::string proxy;
  if (eng_.Store) {
    (void)eng_.Store->View([&](const store::State& st) -> base::Error {
      proxy = st.Settings.Proxy;
      return {};
    });
  }
  json::Object o;
  o["proxy"] = proxy;
  // Derived from the proxy text itself, not from the stored flag, so the two fields of this answer
  // can't disagree.
  o["proxy_enabled"] = !proxy.empty();
  o["lan_addresses"] = valueOf(lanAddresses());
  o["engine_port"] = portOf(eng_.ListenAddr());
  o["install_port"] = eng_.installPort();
  // Converts bytes to units of 1024 * 1024: 524288000 is reported as 500.
  o["upload_max_mb"] = eng_.UploadMax / 1048576;
  return o;
}

void SettingsHandlers::handleSettingsNetwork(net::ResponseWriter& w, net::Request&) {
  writeData(w, 200, json::Value(networkInfo()));
}

// Checks, stores, drops the caches and then answers with freshly read network data. An empty or
// blank proxy skips the URL check and clears the setting.
void SettingsHandlers::handleSettingsProxy(net::ResponseWriter& w, net::Request& r) {
  proxyBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  std::string proxy(base::TrimSpace(body.Proxy));
  if (!proxy.empty() && !validProxyURL(proxy)) return writeErr(w, 400, kInvalidProxyURL);
  if (eng_.Store) {
    auto err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
      st.Settings.Proxy = proxy;
      // This flag is written in the same mutation as the proxy text, so the stored pair stays in
      // step.
      st.Settings.Network[std::string(model::kNetworkProxyEnabled)] = !proxy.empty();
      return {};
    });
    if (err) return writeErr(w, 500, err.message());
  }
  // Runs only after the store step has succeeded, so whatever is rebuilt afterwards can pick up
  // the new proxy. A failed write returns earlier and leaves the caches alone.
  eng_.invalidateAllCaches();
  writeData(w, 200, json::Value(networkInfo()));
}

// Tests the proxy from the query, so that a user can try one before saving it, and falls back to
// the engine's own setting. Every outcome is answered with status 200; callers must look at ok and
// error, not at the status.
void SettingsHandlers::handleSettingsProxyTest(net::ResponseWriter& w, net::Request& r) {
  std::string proxy(base::TrimSpace(r.QueryValue("proxy")));
  if (proxy.empty()) proxy = eng_.proxySetting();
  json::Object o;
  o["ok"] = false;
  if (proxy.empty()) {
    o["error"] = "no proxy configured";
    return writeData(w, 200, json::Value(std::move(o)));
  }
  auto u = net::ParseURL(proxy);
  if (!u.ok() || u->host.empty()) {
    o["error"] = "invalid proxy URL";
    return writeData(w, 200, json::Value(std::move(o)));
  }
  // Without an explicit port, https dials 443 and every other scheme dials 80.
  std::string port = !u->port.empty() ? u->port : (u->scheme == "https" ? "443" : "80");
  // An IPv6 host contains colons and needs brackets before a port is appended: ::1 with port 8080
  // is dialled as [::1]:8080.
  std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  // A steady clock keeps the latency right even if the system time is changed during the dial.
  auto started = std::chrono::steady_clock::now();
  // Only a TCP connection: no proxy protocol is spoken.
  auto err = net::DialTCP(r.Ctx, host + ":" + port, kProxyDialTimeout);
  o["proxy"] = proxy;
  if (err) {
    o["error"] = err.message();
    return writeData(w, 200, json::Value(std::move(o)));
  }
  o["ok"] = true;
  // The cast cuts off fractions, so 12.9 ms is reported as 12 and a connection faster than one
  // millisecond as 0.
  o["latency_ms"] = static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  writeData(w, 200, json::Value(std::move(o)));
}

// ---- agreements ----

namespace {

// The local rows with their acceptance state.
json::Array localAgreementRows(const json::Object& accepted, bool demo) {
  // Emits a row for every known local agreement, accepted or not. The presence of an id in the map
  // is what counts as acceptance; its value is passed on as accepted_at.
  json::Array rows;
  for (const auto& l : agreementLinks) {
    json::Object row;
    row["id"] = l.ID;
    row["title"] = l.Title;
    row["url"] = l.URL;
    row["source"] = "local";
    row["read_only"] = !demo;
    auto it = accepted.find(l.ID);
    row["accepted"] = it != accepted.end();
    if (it != accepted.end()) row["accepted_at"] = it->second;
    rows.push_back(json::Value(std::move(row)));
  }
  return rows;
}

// The agreement rows: Apple's own in live mode when the web session can
// list them, else the local rows.
void writeAgreements(EngineContext& eng, net::ResponseWriter& w, net::Request& r) {
  bool demo = eng.IsDemo();
  if (!demo) {
    auto iris = eng.irisOrHybridClient(&r);
    // Either failure falls back to the local rows without a word.
    auto list = iris.ok() ? iris.client->ListAgreements(r.Ctx)
                          : base::Result<std::vector<apple::IrisAgreement>>(iris.err);
    // An empty list from Apple is still a success and is answered as an empty array; only a
    // failure leads on to the local rows.
    if (list.ok()) {
      json::Array rows;
      for (const auto& a : *list) {
        json::Object row;
        row["id"] = a.ID;
        row["title"] = a.Title;
        row["url"] = a.URL;
        row["version"] = a.Version;
        row["status"] = a.Status;
        row["accepted"] = a.Accepted;
        row["source"] = "iris";
        row["writable"] = true;
        if (!a.AcceptedAt.empty()) row["accepted_at"] = a.AcceptedAt;
        rows.push_back(json::Value(std::move(row)));
      }
      return writeData(w, 200, json::Value(std::move(rows)));
    }
  }
  // Stays empty when there is no store, which shows every local agreement as not accepted.
  json::Object accepted;
  if (eng.Store) {
    (void)eng.Store->View([&](const store::State& st) -> base::Error {
      accepted = localAcceptances(st.Settings.Advanced);
      return {};
    });
  }
  writeData(w, 200, json::Value(localAgreementRows(accepted, demo)));
}

}  // namespace

void SettingsHandlers::handleSettingsAgreements(net::ResponseWriter& w, net::Request& r) {
  writeAgreements(eng_, w, r);
}

// Works in two steps: in live mode the ids go to Apple first, then the local set is replaced. An
// Apple failure returns before the local write, but acceptances already made earlier in the loop
// are not undone.
void SettingsHandlers::handleSettingsAgreementsUpdate(net::ResponseWriter& w, net::Request& r) {
  agreementsBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  if (!eng_.IsDemo()) {
    auto iris = eng_.irisOrHybridClient(&r);
    if (iris.ok()) {
      // A copy, because the local step below still needs the ids as they were sent, without
      // agreement_id.
      std::vector<std::string> list = body.IDs;
      if (!base::IsBlank(body.AgreementID)) list.push_back(base::TrimSpaceCopy(body.AgreementID));
      for (const auto& raw : list) {
        std::string id(base::TrimSpace(raw));
        // Blank ids and these two fixed ones are never sent to Apple.
        if (id.empty() || id == "terms" || id == "privacy") continue;
        if (auto got = iris.client->AcceptAgreement(r.Ctx, id); !got.ok())
          return writeAppleErrWithLogs(w, "同意 Apple 协议失败：", got.error(), {});
      }
    } else if (!base::IsBlank(body.AgreementID)) {
      // Without a usable Apple client, only a request that names an agreement_id fails. One with
      // just ids carries on to the local step.
      return writeAppleErrWithLogs(w, "", iris.err, {});
    }
  }
  if (eng_.Store) {
    // Replaces the whole local set, so an id left out of the request loses its acceptance. Ids
    // that stay keep their first time: with A stored at T1 and a request for A and B, A keeps T1
    // and B gets the current time. Unknown ids are dropped.
    auto err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
      json::Object earlier = localAcceptances(st.Settings.Advanced);
      json::Object next;
      for (const auto& id : body.IDs) {
        if (!isLocalAgreement(id)) continue;
        auto it = earlier.find(id);
        next[id] = it != earlier.end() ? it->second : json::Value(acceptanceTime());
      }
      st.Settings.Advanced[std::string(kAgreementsKey)] = json::Value(std::move(next));
      return {};
    });
    if (err) return writeErr(w, 500, err.message());
  }
  writeAgreements(eng_, w, r);
}

// ---- advanced ----

void SettingsHandlers::handleSettingsAdvanced(net::ResponseWriter& w, net::Request&) {
  json::Object advanced;
  if (eng_.Store) {
    (void)eng_.Store->View([&](const store::State& st) -> base::Error {
      advanced = st.Settings.Advanced;
      return {};
    });
  }
  // Erases from the local copy only; the stored acceptances are untouched and are served by the
  // agreements route.
  if (auto it = advanced.find(kAgreementsKey); it != advanced.end()) advanced.erase(it);
  // An older document may still hold the translation key in the clear.
  if (auto it = advanced.find(kLegacyTranslateKeyKey); it != advanced.end()) advanced.erase(it);
  json::Object o;
  o["advanced"] = json::Value(std::move(advanced));
  o["defaults"] = json::Value(advancedDefaults());
  o["data_dir"] = eng_.Store ? eng_.Store->Dir() : std::string();
  o["mode"] = modeName(eng_.IsDemo());
  writeData(w, 200, json::Value(std::move(o)));
}

// Replaces the advanced settings instead of merging them. With concurrency stored and a body
// holding only keep_history_days, concurrency is gone afterwards, while the acceptances survive.
void SettingsHandlers::handleSettingsAdvancedUpdate(net::ResponseWriter& w, net::Request& r) {
  json::Object body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  if (eng_.Store) {
    auto err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
      // The acceptances are written only by the agreements route.
      json::Object next;
      if (auto it = st.Settings.Advanced.find(kAgreementsKey); it != st.Settings.Advanced.end())
        next.emplace(it->first, it->second);
      for (auto& [k, v] : body)
        if (k != kAgreementsKey && k != kLegacyTranslateKeyKey) next[k] = v;
      // Must run before the assignment below: it may still have to read an old key from the stored
      // advanced settings, and the replacement no longer contains it.
      takeClearTextTranslateKey(st.Settings, body);
      st.Settings.Advanced = std::move(next);
      return {};
    });
    if (err) return writeErr(w, 500, err.message());
  }
  // Answers with the settings as now stored, with the reserved keys removed, rather than echoing
  // the request.
  handleSettingsAdvanced(w, r);
}

// ---- mode ----

void SettingsHandlers::handleSettingsMode(net::ResponseWriter& w, net::Request&) {
  bool demo = eng_.IsDemo();
  json::Object o;
  o["mode"] = modeName(demo);
  o["demo"] = demo;
  o["live"] = !demo;
  o["demo_mode"] = demo;
  writeData(w, 200, json::Value(std::move(o)));
}

// A non-blank mode decides alone, ignoring case and outer spaces; the demo flag counts only when
// mode is blank. So an unknown mode is refused with 400 even if demo is set.
void SettingsHandlers::handleSettingsModeUpdate(net::ResponseWriter& w, net::Request& r) {
  modeBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  std::string mode = base::ToLower(base::TrimSpace(body.Mode));
  std::optional<bool> demo;
  if (mode == "demo") demo = true;
  else if (mode == "live") demo = false;
  else if (mode.empty()) demo = body.Demo;
  if (!demo) return writeErr(w, 400, "mode must be demo or live");
  // The switch comes before the store is read, so the account and teams in the answer are those
  // found after it.
  if (auto err = eng_.SetDemo(*demo)) return writeErr(w, 500, err.message());
  std::optional<model::Account> active;
  std::vector<model::Team> teams;
  if (eng_.Store) {
    (void)eng_.Store->View([&](const store::State& st) -> base::Error {
      teams = st.Teams;
      // Copies the account, since the pointer refers to store state that should not be used
      // outside this callback.
      if (const auto* a = activeAccountIn(st)) active = *a;
      return {};
    });
  }
  // Asks the engine again, so the answer shows the mode actually in force and not just the one
  // requested.
  bool now = eng_.IsDemo();
  json::Object o;
  o["mode"] = modeName(now);
  o["demo"] = now;
  o["live"] = !now;
  o["account"] = active ? valueOf(*active) : json::Value();
  o["teams"] = valueOf(teams);
  writeData(w, 200, json::Value(std::move(o)));
}

// Gives an empty string for a missing key, a value that is not a string and a blank string alike,
// so callers can't tell these cases apart.
std::string advString(const json::Object& advanced, std::string_view key) {
  auto it = advanced.find(key);
  if (it == advanced.end()) return {};
  const std::string* s = it->second.asString();
  return s ? base::TrimSpaceCopy(*s) : std::string();
}

// Moves a translation key out of the free-form settings into its own field. A key in the incoming
// settings wins; otherwise an old one still stored there is taken over. It doesn't erase the old
// entry, which the caller does by replacing the advanced settings.
void takeClearTextTranslateKey(model::Settings& s, const json::Object& incoming) {
  std::string sent = advString(incoming, kLegacyTranslateKeyKey);
  // A text with four asterisks in a row is not taken as a key: sending ab****yz leaves an existing
  // key as it is.
  if (!sent.empty() && !base::Contains(sent, "****")) {
    s.TranslateAPIKey = std::move(sent);
    return;
  }
  std::string legacy = advString(s.Advanced, kLegacyTranslateKeyKey);
  // The old entry only fills a gap; a key already in its own field is never overwritten by it.
  if (base::IsBlank(s.TranslateAPIKey) && !legacy.empty()) s.TranslateAPIKey = std::move(legacy);
}

}  // namespace vellumar::engine
