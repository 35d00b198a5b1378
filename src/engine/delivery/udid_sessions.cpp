// The console's UDID page: LAN addresses, the USB probe and the UDID capture
// sessions (create, list, read, complete by hand, cancel, delete, clear).
#include "engine/delivery/udid_sessions.h"

#include <algorithm>

#include "base/strings.h"
#include "crypto/crypto.h"
#include "base/encoding.h"
#include "usb/usb.h"
#include "engine/core/envelope.h"
#include "engine/core/state_reply.h"
#include "engine/core/settings.h"
#include "engine/delivery/delivery_services.h"
#include "install/install_server.h"
#include "model/ids.h"
#include "profile/service.h"
#include "store/state.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

// Sessions are kept newest first, so the create handler enforces this cap by cutting from the tail
// before it inserts at the front.
constexpr size_t kMaxSessions = 200;

// Both flags default to false, which asks for a plain new session. When both are set Replace wins,
// because the reuse branch runs only without it.
struct udidCreateBody {
  bool Reuse = false;
  bool Replace = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("reuse", &udidCreateBody::Reuse), json::Field("replace", &udidCreateBody::Replace)};
  }
};
VELLUMAR_JSON_DECLARE(udidCreateBody);
VELLUMAR_JSON_DEFINE(udidCreateBody)

struct udidCompleteBody {
  std::string UDID;
  std::string DeviceName;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("udid", &udidCompleteBody::UDID),
                      json::Field("device_name", &udidCompleteBody::DeviceName)};
  }
};
VELLUMAR_JSON_DECLARE(udidCompleteBody);
VELLUMAR_JSON_DEFINE(udidCompleteBody)

std::vector<model::UDIDSession>::iterator findSession(store::State& st, const std::string& id) {
  // Yields end() for an unknown id, so callers compare before dereferencing. The iterator points
  // into the state being mutated: copy what the reply needs before the mutation ends.
  return std::find_if(st.UDIDSessions.begin(), st.UDIDSessions.end(),
                      [&](const model::UDIDSession& s) { return s.ID == id; });
}

// A failure decided inside a mutation, answered after it.
struct decided {
  // Zero means nothing was refused; handlers test it once Mutate has returned without an error.
  int status = 0;
  std::string message;
};

}  // namespace

// Works on its own copy, so reading a session never changes the stored one. Only a waiting session
// can turn expired: completed and cancelled ones keep their state however old they are. A zero
// expiry never runs out, and a session whose expiry equals now is still waiting.
model::UDIDSession effectiveUDIDSessionState(base::Time now, model::UDIDSession s) {
  if (s.State == model::kUDIDWaiting && !s.ExpiresAt.IsZero() && s.ExpiresAt.Before(now))
    s.State = std::string(model::kUDIDExpired);
  return s;
}

void UDIDSessionHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/local/lan-addresses", this, &UDIDSessionHandlers::handleLANAddresses);
  t.route("GET /api/local/idevices", this, &UDIDSessionHandlers::handleIDevices);
  t.route("GET /api/local/udid-sessions", this, &UDIDSessionHandlers::handleUDIDList);
  t.route("POST /api/local/udid-sessions", this, &UDIDSessionHandlers::handleUDIDCreate);
  t.route("DELETE /api/local/udid-sessions", this, &UDIDSessionHandlers::handleUDIDClear);
  // The name in braces must stay "id", since the handlers fetch it with PathValue("id").
  t.route("GET /api/local/udid-sessions/{id}", this, &UDIDSessionHandlers::handleUDIDGet);
  t.route("POST /api/local/udid-sessions/{id}/complete", this, &UDIDSessionHandlers::handleUDIDComplete);
  t.route("POST /api/local/udid-sessions/{id}/cancel", this, &UDIDSessionHandlers::handleUDIDCancel);
  t.route("DELETE /api/local/udid-sessions/{id}", this, &UDIDSessionHandlers::handleUDIDDelete);
}

void UDIDSessionHandlers::handleLANAddresses(net::ResponseWriter& w, net::Request&) {
  auto list = lanAddresses();
  json::Object o;
  // With no address found the field is null rather than an empty array.
  o["addresses"] = list.empty() ? json::Value() : valueOf(list);
  o["install_port"] = json::Value(eng_.installPort());
  o["engine_port"] = json::Value(portOf(eng_.ListenAddr()));
  writeData(w, 200, json::Value(std::move(o)));
}

void UDIDSessionHandlers::handleIDevices(net::ResponseWriter& w, net::Request& r) {
  writeData(w, 200, probeUSB(r.Ctx));
}

void UDIDSessionHandlers::handleUDIDList(net::ResponseWriter& w, net::Request&) {
  base::Time now = base::Time::Now();
  std::vector<model::UDIDSession> out;
  (void)eng_.Store->View([&](const store::State& st) {
    // One clock reading serves the whole list, so two sessions with the same expiry cannot be
    // reported differently.
    for (const auto& s : st.UDIDSessions) out.push_back(effectiveUDIDSessionState(now, s));
    return base::Error();
  });
  writeData(w, 200, out);
}

void UDIDSessionHandlers::handleUDIDCreate(net::ResponseWriter& w, net::Request& r) {
  udidCreateBody body;
  // A request without a body fails to decode with "EOF"; that is let through and leaves both flags
  // false. Other decoding errors, such as a body of [1], answer 400.
  if (auto err = decodeJSON(r, body); err && err.message() != "EOF") return writeErr(w, 400, err.message());
  // The id and code are drawn before the mutation, so a failure here leaves the store untouched.
  // Both go unused when a session is reused.
  auto id = model::NewID(model::kPrefixUDIDSession);
  auto code = crypto::RandomBytes(3);
  if (!id.ok()) return writeErr(w, 500, id.error().message());
  if (!code.ok()) return writeErr(w, 500, code.error().message());
  base::Time now = base::Time::Now();
  model::UDIDSession session;
  bool reused = false;
  auto err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
    // Takes the first session that still reads as waiting, which is the newest. One stored as
    // waiting but past its expiry is skipped, so the caller never gets a dead link back.
    if (body.Reuse && !body.Replace) {
      for (const auto& s : st.UDIDSessions)
        if (effectiveUDIDSessionState(now, s).State == model::kUDIDWaiting) {
          session = s;
          reused = true;
          return store::ErrNoStateChange;
        }
    }
    // Drops every session still open, not just the latest. Those past their expiry read as expired
    // and stay until they are deleted, cleared or pushed out by the cap.
    if (body.Replace)
      std::erase_if(st.UDIDSessions, [&](const model::UDIDSession& s) {
        return effectiveUDIDSessionState(now, s).State == model::kUDIDWaiting;
      });
    session = {};
    session.ID = *id;
    // Three random bytes give six hex characters.
    session.Code = base::HexEncodeUpper(*code);
    session.State = std::string(model::kUDIDWaiting);
    session.CreatedAt = now;
    session.ExpiresAt = now.Add(base::Duration(std::chrono::seconds(model::kUDIDSessionSeconds)));
    // Makes room for exactly one: 200 stored sessions are cut to 199, and the insert brings them
    // back to 200. The tail is dropped whatever its state, completed sessions included.
    if (st.UDIDSessions.size() >= kMaxSessions) st.UDIDSessions.resize(kMaxSessions - 1);
    st.UDIDSessions.insert(st.UDIDSessions.begin(), session);
    return {};
  });
  // The "no change" result of the reuse branch does not count as an error here, so a reused
  // session goes on to the normal reply.
  if (err) return writeStoreErr(w, eng_.Store, err);
  std::string host = install::FirstLANAddress();
  // Without a LAN address the link falls back to loopback, which opens only on this machine.
  if (base::IsBlank(host)) host = "127.0.0.1";
  json::Object o;
  o["session"] = valueOf(session);
  o["reused"] = json::Value(reused);
  o["install_url"] = json::Value(install::baseForHost("http", host, eng_.installPort()) + "/udid/" + session.ID);
  writeData(w, 200, json::Value(std::move(o)));
}

void UDIDSessionHandlers::handleUDIDGet(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  std::optional<model::UDIDSession> found;
  base::Time now = base::Time::Now();
  (void)eng_.Store->View([&](const store::State& st) {
    for (const auto& s : st.UDIDSessions)
      if (s.ID == id) {
        // Copied out of the view, because the reply is written after it ends.
        found = effectiveUDIDSessionState(now, s);
        break;
      }
    return base::Error();
  });
  if (!found) return writeErr(w, 404, "udid session not found");
  // Expired and cancelled sessions both answer 410 and differ only in the message; waiting and
  // completed ones are returned with 200.
  if (found->State == model::kUDIDExpired) return writeErr(w, 410, "udid session expired");
  if (found->State == model::kUDIDCancelled) return writeErr(w, 410, "udid session cancelled");
  writeData(w, 200, *found);
}

void UDIDSessionHandlers::handleUDIDComplete(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  udidCompleteBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  // Stored and compared in normalized form; an empty result means the input was not a usable UDID.
  std::string udid = profile::NormalizeUDID(body.UDID);
  if (udid.empty()) return writeErr(w, 400, "invalid UDID");
  auto deviceID = model::NewID(model::kPrefixDevice);
  if (!deviceID.ok()) return writeErr(w, 500, deviceID.error().message());
  base::Time now = base::Time::Now();
  decided fail;
  model::UDIDSession session;
  std::optional<model::Device> added;
  auto err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
    // Refusals are recorded in fail, and the mutation itself reports no change, so they are not
    // mistaken for store errors.
    auto it = findSession(st, id);
    if (it == st.UDIDSessions.end()) {
      fail = {404, "udid session not found"};
      return store::ErrNoStateChange;
    }
    if (it->State == model::kUDIDCancelled) {
      fail = {410, "udid session cancelled"};
      return store::ErrNoStateChange;
    }
    // Tested before the expiry, so completing a finished session again answers 409 even after its
    // time has run out.
    if (it->State == model::kUDIDCompleted) {
      fail = {409, "udid session already completed"};
      return store::ErrNoStateChange;
    }
    // Compares the clock itself, since the stored state may still say waiting. The first late
    // attempt saves the expired state, which is why it returns success to the store although the
    // request gets 410; later attempts find it saved and change nothing.
    if (!it->ExpiresAt.IsZero() && it->ExpiresAt.Before(now)) {
      fail = {410, "udid session expired"};
      if (it->State == model::kUDIDExpired) return store::ErrNoStateChange;
      it->State = std::string(model::kUDIDExpired);
      return {};
    }
    it->State = std::string(model::kUDIDCompleted);
    it->UDID = udid;
    it->DeviceName = body.DeviceName;
    // Copied after the fields are set, so the reply shows the completed session.
    session = *it;
    // Ignores case, so a device already registered is not added twice. The session still
    // completes, and the reply then carries a null device.
    bool known = std::any_of(st.Devices.begin(), st.Devices.end(),
                             [&](const model::Device& d) { return base::EqualFold(d.UDID, udid); });
    if (!known) {
      model::Device d;
      d.ID = *deviceID;
      // A blank name falls back to the session code, giving for instance "UDID 3FA9C1".
      d.Name = base::IsBlank(body.DeviceName) ? "UDID " + it->Code : body.DeviceName;
      d.UDID = udid;
      d.Platform = "IOS";
      d.Status = "ENABLED";
      d.Enabled = true;
      d.CreatedAt = now;
      st.Devices.push_back(d);
      added = d;
    }
    return {};
  });
  // Store errors come first: if saving fails, the caller hears that rather than the decided
  // refusal.
  if (err) return writeStoreErr(w, eng_.Store, err);
  if (fail.status) return writeErr(w, fail.status, fail.message);
  json::Object o;
  o["session"] = valueOf(session);
  o["device"] = added ? valueOf(*added) : json::Value();
  writeData(w, 200, json::Value(std::move(o)));
}

void UDIDSessionHandlers::handleUDIDCancel(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  base::Time now = base::Time::Now();
  decided fail;
  model::UDIDSession session;
  auto err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
    auto it = findSession(st, id);
    if (it == st.UDIDSessions.end()) {
      fail = {404, "udid session not found"};
      return store::ErrNoStateChange;
    }
    // Decides on the state as read now. A waiting session becomes cancelled; an expired one stays
    // expired but has that state saved if it was still stored as waiting. Cancelling twice changes
    // nothing and still answers 200.
    std::string eff = effectiveUDIDSessionState(now, *it).State;
    if (eff == model::kUDIDCompleted) {
      fail = {409, "udid session already completed"};
      return store::ErrNoStateChange;
    }
    std::string next = eff == model::kUDIDWaiting ? std::string(model::kUDIDCancelled) : eff;
    bool changed = it->State != next;
    it->State = next;
    session = *it;
    return changed ? base::Error() : store::ErrNoStateChange;
  });
  if (err) return writeStoreErr(w, eng_.Store, err);
  if (fail.status) return writeErr(w, fail.status, fail.message);
  writeData(w, 200, session);
}

void UDIDSessionHandlers::handleUDIDDelete(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  bool removed = false;
  auto err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
    // Removes the session in any state. A device added by completing it stays.
    removed = std::erase_if(st.UDIDSessions, [&](const model::UDIDSession& s) { return s.ID == id; }) > 0;
    return removed ? base::Error() : store::ErrNoStateChange;
  });
  if (err) return writeStoreErr(w, eng_.Store, err);
  if (!removed) return writeErr(w, 404, "udid session not found");
  json::Object o;
  o["deleted"] = json::Value(true);
  o["id"] = json::Value(id);
  writeData(w, 200, json::Value(std::move(o)));
}

void UDIDSessionHandlers::handleUDIDClear(net::ResponseWriter& w, net::Request& r) {
  // Case and surrounding spaces are ignored, and a missing scope means the narrowest one,
  // "expired".
  std::string scope = base::ToLower(base::TrimSpace(r.QueryValue("scope")));
  if (scope.empty()) scope = "expired";
  if (scope != "expired" && scope != "unfinished" && scope != "all") return writeErr(w, 400, "invalid scope");
  base::Time now = base::Time::Now();
  size_t deleted = 0, remaining = 0;
  auto err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
    // With one waiting, one expired, one cancelled and one completed session, "expired" removes
    // two (cancelled counts as well), "unfinished" removes three and "all" removes four.
    deleted = std::erase_if(st.UDIDSessions, [&](const model::UDIDSession& s) {
      std::string eff = effectiveUDIDSessionState(now, s).State;
      if (scope == "all") return true;
      if (scope == "unfinished") return eff != model::kUDIDCompleted;
      return eff == model::kUDIDExpired || eff == model::kUDIDCancelled;
    });
    remaining = st.UDIDSessions.size();
    // Clearing nothing skips the write but still answers 200 with a deleted count of 0.
    return deleted ? base::Error() : store::ErrNoStateChange;
  });
  if (err) return writeStoreErr(w, eng_.Store, err);
  json::Object o;
  o["deleted"] = json::Value(static_cast<int64_t>(deleted));
  o["remaining"] = json::Value(static_cast<int64_t>(remaining));
  writeData(w, 200, json::Value(std::move(o)));
}

}  // namespace vellumar::engine
