/*
 * Builds the routes of an in-memory web API on the embedded HTTP server and keeps what clients
 * create in Impl. Requests to these routes pass through one wrapper, which notes the echoed token,
 * checks the session cookie, runs the route's handler and stamps a new token on the reply.
 * Handlers run outside the wrapper's lock and take the mutex themselves, as do the accessors, so a
 * test can look at the state while the server runs. Creation handlers add to that state, and the
 * listing and download handlers read it back.
 */
#include "fakes/fake_iris.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "base/strings.h"
#include "base/url.h"
#include "fakes/keys.h"
#include "json/value.h"

namespace vellumar::fakes {

struct FakeIris::Impl {
  // Guards the fields below; mutable so that the const accessors can lock it.
  mutable std::mutex mu;
  std::vector<json::Value> agreements;
  std::map<std::string, std::string> keys;  // key id -> PEM
  std::string lastCSRF;
  int serial = 0;
  std::vector<json::Value> apps;
  std::map<std::string, json::Value> usages;  // app id -> attributes
};

namespace {
FakeReply jsonReply(int status, const json::Value& v) { return FakeReply::JSON(status, json::Write(v).value_or("{}")); }
}  // namespace

FakeIris::FakeIris() : impl_(std::make_unique<Impl>()) {
  // Registers a handler under /iris/v1, wrapped in the cookie and token steps. The handler is
  // captured by value because it must outlive this constructor's local variables.
  auto route = [this](std::string method, std::string path, std::function<FakeReply(const RecordedRequest&)> h) {
    http_.On(method, "/iris/v1" + path, [this, h](const RecordedRequest& r) {
      int n;
      {
        // This scope must close before h runs: the handlers lock the same non-recursive mutex and
        // would deadlock otherwise.
        std::lock_guard lk(impl_->mu);
        impl_->lastCSRF = r.Header("X-Csrf-Itc");
        // Refused requests advance the count too, so the first reply carries itc-1 and the second
        // itc-2 whatever their status. The copy in n keeps this request's number once the lock is
        // gone.
        n = ++impl_->serial;
      }
      FakeReply rep = r.Header("Cookie") == SessionCookie
                          ? h(r)
                          : FakeReply::JSON(401, R"({"errors":[{"status":"401","code":"NOT_AUTHORIZED","title":"Authentication credentials are missing or invalid."}]})");
      rep.headers.push_back({OldCSRFHeader.load() ? "csrf" : "X-Csrf-Itc", fmt::format("itc-{}", n)});
      return rep;
    });
  };

  route("POST", "/apps", [this](const RecordedRequest& r) {
    auto body = json::Parse(r.body);
    const json::Value* data = body.ok() ? body->find("data") : nullptr;
    const json::Value* attrs = data ? data->find("attributes") : nullptr;
    if (!attrs || !attrs->isObject()) return FakeReply::JSON(400, R"({"errors":[{"detail":"bad body"}]})");
    auto text = [](const json::Value& a, std::string_view k) {
      const json::Value* v = a.find(k);
      return v ? v->stringOr("") : std::string();
    };
    json::Value app;
    {
      // The duplicate check and the insertion share one lock, so two simultaneous requests cannot
      // both claim the same bundle ID.
      std::lock_guard lk(impl_->mu);
      for (const auto& a : impl_->apps) {
        const json::Value& have = *a.find("attributes");
        // The match is exact, and an absent field reads as "", so two apps that both lack a sku
        // collide. When both fields match, the SKU message is the one sent.
        if (text(have, "bundleId") == text(*attrs, "bundleId") || text(have, "sku") == text(*attrs, "sku"))
          return FakeReply::JSON(
              409, FakeASC::ErrorBody(409, "ENTITY_ERROR.ATTRIBUTE.INVALID.DUPLICATE",
                                      text(have, "sku") == text(*attrs, "sku")
                                          ? "The SKU you entered has already been used."
                                          : "The bundle ID you entered has already been used."));
      }
      app["type"] = "apps";
      // Apps are not removed, so the size gives unique ids: 6400000001 for the first app,
      // 6400000002 for the second.
      app["id"] = std::to_string(6400000001 + impl_->apps.size());
      app["attributes"] = *attrs;
      impl_->apps.push_back(app);
    }
    // Runs after the lock is released and works on a copy, so dropping companyName leaves the
    // stored app and the reply unchanged.
    if (Mirror) {
      json::Object a = *attrs->asObject();
      a.erase("companyName");
      Mirror->Put("apps", *app.find("id")->asString(), std::move(a));
    }
    json::Value out;
    out["data"] = app;
    return jsonReply(201, out);
  });
  // The apps of a bundle ID, as the service lists them: GET
  // /apps?filter[bundleId]=<id> (every app without the filter).
  route("GET", "/apps", [this](const RecordedRequest& r) {
    std::string want;
    // Cuts the query at each '&' and each piece at its first '='. For
    // limit=5&filter%5BbundleId%5D=com.a the first piece is ignored, and the second key decodes to
    // filter[bundleId], which sets want to com.a. A repeated filter overrides the earlier one, and
    // a value that cannot be decoded counts as no filter.
    for (std::string_view rest = r.query; !rest.empty();) {
      size_t amp = rest.find('&');
      std::string_view kv = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      size_t eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      auto key = base::QueryUnescape(kv.substr(0, eq));
      if (key.ok() && *key == "filter[bundleId]") want = base::QueryUnescape(kv.substr(eq + 1)).value_or("");
    }
    json::Array data;
    {
      std::lock_guard lk(impl_->mu);
      for (const auto& a : impl_->apps) {
        const json::Value* bundle = a.find("attributes")->find("bundleId");
        // Letter case is ignored here, unlike in the duplicate check on creation.
        if (want.empty() || (bundle && base::EqualFold(bundle->stringOr(""), want))) data.push_back(a);
      }
    }
    json::Value out;
    out["data"] = std::move(data);
    return jsonReply(200, out);
  });
  route("PATCH", "/apps/*", [this](const RecordedRequest& r) {
    // /iris/v1/apps/<id>/appDataUsages
    std::string rest = r.path.substr(std::string("/iris/v1/apps/").size());
    // Keeps the part before the next slash: 6400000001/appDataUsages gives 6400000001. The id is
    // not looked up among the apps, so usages can be stored for any id.
    std::string id = rest.substr(0, rest.find('/'));
    auto body = json::Parse(r.body);
    const json::Value* data = body.ok() ? body->find("data") : nullptr;
    const json::Value* attrs = data ? data->find("attributes") : nullptr;
    if (!attrs) return FakeReply::JSON(400, R"({"errors":[{"detail":"bad body"}]})");
    std::lock_guard lk(impl_->mu);
    // Replaces the earlier attributes as a whole; nothing is merged.
    impl_->usages[id] = *attrs;
    return FakeReply::JSON(200, R"({"data":{"type":"appDataUsages","id":"u1"}})");
  });
  route("GET", "/agreements", [this](const RecordedRequest&) {
    std::lock_guard lk(impl_->mu);
    json::Value out;
    out["data"] = json::Array(impl_->agreements);
    return jsonReply(200, out);
  });
  route("PATCH", "/agreements/*", [this](const RecordedRequest& r) {
    std::string id = r.path.substr(r.path.rfind('/') + 1);
    std::lock_guard lk(impl_->mu);
    for (auto& a : impl_->agreements) {
      if (a.find("id")->stringOr("") != id) continue;
      // Changes the stored agreement through the reference, so later listings show it as accepted
      // too.
      a["attributes"]["accepted"] = true;
      a["attributes"]["status"] = "ACCEPTED";
      a["attributes"]["acceptedAt"] = "2026-01-02T03:04:05Z";
      json::Value out;
      out["data"] = a;
      return jsonReply(200, out);
    }
    return FakeReply::JSON(404, R"({"errors":[{"code":"NOT_FOUND","title":"no such agreement"}]})");
  });
  route("POST", "/apiKeys", [this](const RecordedRequest& r) {
    auto body = json::Parse(r.body);
    // Generated before locking, so other requests do not wait for it.
    std::string pem = GenerateECPKCS8();
    std::string id;
    {
      std::lock_guard lk(impl_->mu);
      // Numbering and insertion happen under one lock, and keys are not removed, so ids stay
      // unique: KEY0001, KEY0002 and so on.
      id = fmt::format("KEY{:04}", impl_->keys.size() + 1);
      impl_->keys[id] = pem;
    }
    json::Value out;
    out["data"]["type"] = "apiKeys";
    out["data"]["id"] = id;
    if (body.ok())
      if (const json::Value* a = body->find("data") ? body->find("data")->find("attributes") : nullptr) {
        out["data"]["attributes"]["nickname"] = *a->find("nickname");
        out["data"]["attributes"]["roles"] = *a->find("roles");
      }
    out["data"]["relationships"]["provider"]["data"]["id"] = "issuer-0f1e2d";
    // In the other modes the reply omits the key, and the client has to ask for it with the GET
    // route below.
    if (Keys.load() == KeyDelivery::Inline) out["data"]["attributes"]["privateKey"] = pem;
    return jsonReply(201, out);
  });
  route("GET", "/apiKeys/*", [this](const RecordedRequest& r) {
    std::string id = r.path.substr(std::string("/iris/v1/apiKeys/").size());
    id = id.substr(0, id.find('/'));
    // PrivateKeyOf locks the mutex itself, so this handler must not hold it. An unknown id yields
    // an empty PEM, not a 404.
    std::string pem = PrivateKeyOf(id);
    switch (Keys.load()) {
      case KeyDelivery::DownloadJSON: {
        json::Value out;
        out["data"]["attributes"]["privateKey"] = pem;
        return jsonReply(200, out);
      }
      // The added newlines mean the PEM does not start at the first byte of the body.
      case KeyDelivery::DownloadPEM: return FakeReply{200, "\n" + pem + "\n", "application/x-pem-file", {}};
      case KeyDelivery::DownloadJSONString: return jsonReply(200, json::Value(pem));
      case KeyDelivery::DownloadNotAKey: return FakeReply::JSON(200, R"("<html>Sign in</html>")");
      case KeyDelivery::Never: return FakeReply::JSON(200, R"({"data":{}})");
      // Reached for DownloadFails, and also for Inline, where the key was already handed over on
      // creation.
      default: return FakeReply::JSON(500, "{}");
    }
  });
}

// Defined here because unique_ptr needs the complete Impl to delete it. http_ is declared after
// impl_ and so is destroyed before the state its handlers use.
FakeIris::~FakeIris() = default;

void FakeIris::AddAgreement(std::string id, std::string title, std::string status, std::string acceptedJSON) {
  json::Value a;
  a["type"] = "agreements";
  a["id"] = std::move(id);
  if (!title.empty()) a["attributes"]["title"] = std::move(title);
  if (!status.empty()) a["attributes"]["status"] = std::move(status);
  // Any non-empty text other than "true" is stored as false; an empty one leaves the field out.
  if (!acceptedJSON.empty()) a["attributes"]["accepted"] = acceptedJSON == "true";
  // Listed agreements thus have an attributes object even when no field was given.
  if (!a.find("attributes")) a["attributes"] = json::Object{};
  std::lock_guard lk(impl_->mu);
  impl_->agreements.push_back(a);
}

std::string FakeIris::PrivateKeyOf(const std::string& keyID) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->keys.find(keyID);
  return it == impl_->keys.end() ? "" : it->second;
}

std::string FakeIris::LastCSRFSeen() const {
  std::lock_guard lk(impl_->mu);
  return impl_->lastCSRF;
}

std::vector<json::Value> FakeIris::Apps() const {
  std::lock_guard lk(impl_->mu);
  return impl_->apps;
}

json::Value FakeIris::DataUsages(const std::string& appID) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->usages.find(appID);
  return it == impl_->usages.end() ? json::Value() : it->second;
}

}  // namespace vellumar::fakes
