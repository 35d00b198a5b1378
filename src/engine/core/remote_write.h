// The one write path to App Store Connect. A handler that changes something
// there builds a remoteWrite for its request and goes through it in order:
//
//   1. resolve   the stored record under the path's own app or account, in
//                the handler (findInState & co.): 404/409 before any remote
//                call; then app() / connect() / remoteApp() for the client
//                and the app's remote id;
//   2. build     the remote change from what the request names (or from a
//                fresh read), never from the stored copy of fields the
//                request did not name;
//   3. send      the writes, described by apple::writes (apple/asc_writes.h)
//                and sent only by the kit: creations through createOnce
//                (look the object up by its natural key; under adoptOnly
//                adopt it only when it matches what the request names,
//                else answer 409 naming what was found; else create it;
//                after an unknown outcome look it up again, and keep a
//                timed-out write unknown while it is not found),
//                every other change through change (a tolerated status
//                counts as done; after an unknown outcome a fresh read says
//                whether it holds); handlers read through asc() but never
//                call its write methods;
//   4. store     each remote object as soon as App Store Connect holds it,
//                in its own store() (a Mutate; an upsert by remote id, so a
//                retry or a second request finds it in place);
//   5. invalidate the remote-sync keys, then the handler replies.
//
// Errors are mapped once: fail() answers a remote step's error (502 with
// the handler's prefix, App Store Connect's status, code and Retry-After
// beside it, outcome "unknown" when nothing could settle it, and "done"
// naming the steps already finished); store() answers a failed Mutate
// through writeMutateErr (404 with the handler's text, a refuse()d status,
// else 500 with no path of the machine).
//
//   void ThingHandlers::handleThingDelete(net::ResponseWriter& w, net::Request& r) {
//     remoteWrite kit(eng_, w, r, "App Store Connect 删除 Thing 失败：");
//     auto thing = findInState<Thing>(eng_.Store, &State::Things, match(appID, id));
//     if (!thing) return writeErr(w, 404, "thing not found");        // nothing sent
//     if (!eng_.IsDemo()) {
//       if (!kit.connect()) return;
//       auto err = kit.change(apple::writes::DeleteThing(id),
//                             [&]() -> base::Result<bool> { return !TRY(kit.exists("/v1/things/" + id)); },
//                             {404});
//       if (err) return kit.fail(err);
//     }
//     if (!kit.store([&](store::State& st) { ...erase...; return base::Error(); }, "thing not found")) return;
//     kit.invalidate({"things:" + appID});
//     writeData(w, 200, ...);
//   }
//
// Read-diff-patch flows (availability, price) call oneAtATime("price:" +
// appID) first; createOnce serialises creations by their own key. A kit
// holds at most one such key, until it is destroyed (keys do not nest).
//
// A remoteWrite belongs to one request and its thread; it is not shared.
// It holds no store lock across a remote call.
#pragma once

#include <concepts>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apple/asc.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "engine/core/envelope.h"
#include "engine/core/keyed_locks.h"
#include "model/app.h"
#include "net/client.h"
#include "net/http.h"
#include "store/store.h"

namespace vellumar::store {
struct State;
}

namespace vellumar::engine {

class EngineContext;

// A Mutate callback's refusal that the reply names with its own status
// ("version exists" → 409): return refuse(409, "version exists") from the
// callback and writeMutateErr answers exactly that.
base::Error refuse(int status, std::string message);

// The engine's one answer to a failed Mutate: errNotFound (also wrapped)
// → 404 with notFound; a refuse() → its status and text; a failed save
// (store::ErrSaveFailed) and anything else → 500 with the store's text
// without the data folder's path, the full text going to the engine log.
// done (when given) names what was finished before, as fail() does.
void writeMutateErr(EngineContext& s, net::ResponseWriter& w, const base::Error& err, std::string_view notFound,
                    const std::vector<std::string>& done = {});

// An error of App Store Connect's whose outcome a fresh read settled as
// "not applied": the same text, no longer marked unknown.
base::Error settledNotApplied(const base::Error& err);

// Whether a fresh listing holds a resource of this id (the listing's error
// as it is): the check of a relationship added or removed.
base::Result<bool> listsID(const base::Result<std::vector<apple::ASCResource>>& listed, std::string_view id);

// Whether err says a write was sent and its time limit passed before any
// reply: App Store Connect may still be working on it, so a lookup that
// finds nothing yet does not settle it.
bool timedOutAfterSending(const base::Error& err);

// A creation refused before anything was sent, because App Store Connect
// already holds what this request would make in another form (or twice):
// 409, the handler's prefix and the text naming the objects found. fail()
// and writeMutateErr answer it with that status.
base::Error conflictWith(std::string what, const std::vector<std::string>& found, bool twice);
// The 409 of conflictWith, if err is one.
bool isConflict(const base::Error& err);

// What a creation may adopt of the objects App Store Connect already holds
// under its natural key: only one whose attributes match what the request
// names (what an earlier attempt of the same request would have left), and
// only when the key names one object. Anything else is refused with 409
// naming what was found, and nothing is sent.
template <class T>
struct adoptOnly {
  std::string what;                                // "custom page \"Spring\""
  std::function<bool(const T&)> matches;           // empty: any one object matches
  std::function<std::string(const T&)> describe;   // one found object, for the 409
};

namespace remote_write_detail {

// The rule of every creation: find() first (a found object is adopted,
// nothing is sent); else send(); when that ends with an unknown outcome,
// find() again: found, adopted; nothing, the error settled as not
// applied, unless the write timed out (App Store Connect may still make
// it: the outcome stays unknown); find failing, the error, still unknown.
template <class T, class Find, class Send, class Made>
base::Result<T> createAdopting(Find&& find, Send&& send, Made&& made, bool* created) {
  if (created) *created = false;
  base::Result<std::optional<T>> before = find();
  if (!before.ok()) return before.error();
  if (*before) return std::move(**before);
  base::Result<apple::ASCResource> sent = send();
  if (sent.ok()) {
    if (created) *created = true;
    return made(std::move(sent).value());
  }
  if (!net::IsOutcomeUnknown(sent.error())) return sent.error();
  base::Result<std::optional<T>> after = find();
  if (!after.ok()) return sent.error();
  if (!*after) return timedOutAfterSending(sent.error()) ? sent.error() : settledNotApplied(sent.error());
  if (created) *created = true;
  return std::move(**after);
}

template <class T>
base::Error refusedAdoption(const adoptOnly<T>& rule, const std::vector<T>& found) {
  std::vector<std::string> names;
  for (const auto& f : found) names.push_back(rule.describe ? rule.describe(f) : std::string());
  return conflictWith(rule.what, names, found.size() > 1);
}

// The same under adoptOnly: find() lists every object of the key. An
// earlier attempt whose outcome stayed unknown (locks.unsettled(key))
// made the one object found under the key: it is adopted as made (its
// follow-up changes are this request's to finish).
template <class T, class Find, class Send, class Made>
base::Result<T> createAdoptingOnly(keyedLocks& locks, const std::string& key, Find&& find, const adoptOnly<T>& rule,
                                   Send&& send, Made&& made, bool* created) {
  if (created) *created = false;
  auto fits = [&](const std::vector<T>& found) {
    return found.size() == 1 && (!rule.matches || rule.matches(found.front()));
  };
  base::Result<std::vector<T>> before = find();
  if (!before.ok()) return before.error();
  if (!before->empty()) {
    if (before->size() == 1 && locks.unsettled(key)) {
      locks.settle(key);
      if (created) *created = true;
      return std::move(before->front());
    }
    if (fits(*before)) return std::move(before->front());
    return refusedAdoption(rule, *before);
  }
  locks.settle(key);
  base::Result<apple::ASCResource> sent = send();
  if (sent.ok()) {
    if (created) *created = true;
    return made(std::move(sent).value());
  }
  if (!net::IsOutcomeUnknown(sent.error())) return sent.error();
  base::Result<std::vector<T>> after = find();
  if (!after.ok()) {
    locks.markUnsettled(key);
    return sent.error();
  }
  if (after->empty()) {
    if (!timedOutAfterSending(sent.error())) return settledNotApplied(sent.error());
    locks.markUnsettled(key);
    return sent.error();
  }
  // None before, one now: what this write made (before its follow-up
  // changes, which rule.matches may name). Two: not ours to pick from.
  if (after->size() > 1) return refusedAdoption(rule, *after);
  if (created) *created = true;
  return std::move(after->front());
}

}  // namespace remote_write_detail

// The kit's sending rules for work below a handler: the remote operations
// several families share (a version found on App Store Connect, its texts
// written) and the workers of one request's version batch. It answers
// nothing itself: each call returns its error for the caller to answer
// (through remoteWrite::fail) and runs under the context it is given.
// Creations hold their key for the call alone, so they nest under a
// remoteWrite's one key but never under one another.
//
// A remoteWriter holds only the client (shared) and the engine's locks: it
// may be copied and used by several threads at once.
class remoteWriter {
 public:
  remoteWriter(keyedLocks& locks, std::shared_ptr<apple::ASC> asc)
      : locks_(&locks), asc_(asc.get()), owner_(std::move(asc)) {}
  // A client the caller keeps alive for as long as the writer is used
  // (client() is then empty).
  remoteWriter(keyedLocks& locks, const apple::ASC& asc) : locks_(&locks), asc_(&asc) {}

  const apple::ASC& asc() const { return *asc_; }
  const std::shared_ptr<apple::ASC>& client() const { return owner_; }

  // remoteWrite::createOnce, with the key held while this call runs.
  template <class Find>
  base::Result<apple::ASCResource> createOnce(const base::Context& ctx, std::string_view key, Find&& find,
                                              const apple::ASCWrite& create, bool* created = nullptr) const {
    if (created) *created = false;
    auto held = locks_->acquire(ctx, key);
    if (!held.ok()) return held.error();
    return remote_write_detail::createAdopting<apple::ASCResource>(
        std::forward<Find>(find), [&] { return asc_->Send(ctx, create); },
        [](apple::ASCResource r) { return r; }, created);
  }
  // The same under adoptOnly (find lists every object of the key).
  template <class Find>
  base::Result<apple::ASCResource> createOnce(const base::Context& ctx, std::string_view key, Find&& find,
                                              const adoptOnly<apple::ASCResource>& rule,
                                              const apple::ASCWrite& create, bool* created = nullptr) const {
    if (created) *created = false;
    auto held = locks_->acquire(ctx, key);
    if (!held.ok()) return held.error();
    return remote_write_detail::createAdoptingOnly<apple::ASCResource>(
        *locks_, std::string(key), std::forward<Find>(find), rule, [&] { return asc_->Send(ctx, create); },
        [](apple::ASCResource r) { return r; }, created);
  }
  // The same with the creation described once find() has run (a creation
  // whose parent only the lookup names); describe is not called when the
  // object was found.
  template <class Find>
  base::Result<apple::ASCResource> createOnce(const base::Context& ctx, std::string_view key, Find&& find,
                                              const std::function<apple::ASCWrite()>& describe,
                                              bool* created = nullptr) const {
    if (created) *created = false;
    auto held = locks_->acquire(ctx, key);
    if (!held.ok()) return held.error();
    return remote_write_detail::createAdopting<apple::ASCResource>(
        std::forward<Find>(find), [&] { return asc_->Send(ctx, describe()); },
        [](apple::ASCResource r) { return r; }, created);
  }
  // Holds key, one holder at a time across requests, until the guard goes;
  // the context's error when it ends first. Keys held together are taken
  // in one order everywhere, or two holders could wait for each other.
  base::Result<keyedLocks::Guard> hold(const base::Context& ctx, std::string_view key) const {
    return locks_->acquire(ctx, key);
  }
  // remoteWrite::change under ctx.
  base::Error change(const base::Context& ctx, const apple::ASCWrite& write,
                     const std::function<base::Result<bool>()>& applied, std::initializer_list<int> tolerated = {},
                     apple::ASCResource* reply = nullptr) const;
  // remoteWrite::exists under ctx.
  base::Result<bool> exists(const base::Context& ctx, const std::string& path) const;

 private:
  keyedLocks* locks_;
  const apple::ASC* asc_;
  std::shared_ptr<apple::ASC> owner_;
};

class remoteWrite {
 public:
  // prefix: the handler's text before Apple's error ("App Store Connect
  // 创建 TestFlight 组失败："); empty for none.
  remoteWrite(EngineContext& s, net::ResponseWriter& w, net::Request& r, std::string prefix);
  remoteWrite(const remoteWrite&) = delete;
  remoteWrite& operator=(const remoteWrite&) = delete;

  // --- 1. resolution: each answers the request itself and returns false
  // when it ends there.
  // The stored app of the path: 404 "app not found" when none.
  bool app(std::string_view appID);
  // The active account's App Store Connect client: its access errors
  // answered without prefix (401/400).
  bool connect();
  // app(), connect(), then the app's App Store Connect id (errors without
  // prefix).
  bool remoteApp(std::string_view appID);

  const apple::ASC& asc() const { return *asc_; }
  const model::App& storedApp() const { return *app_; }
  const std::string& remoteAppID() const { return remoteAppID_; }
  const base::Context& ctx() const;

  // A kit for one worker of this request's bounded fan-out (parallel
  // uploads): the same client, app and prefix, the worker's own context,
  // creation key and steps done. It sends and reads; it never answers the
  // request, so its resolution steps, oneAtATime and store are not for it.
  // It must not outlive this kit.
  remoteWrite worker(const base::Context& ctx) const;

  // Holds key (one at a time per key across requests) until this kit is
  // destroyed; false, answered, when the request ends while waiting.
  bool oneAtATime(std::string key);

  // --- 3. sending.
  // The object of a creation, by its natural key: find() looks it up at App
  // Store Connect (nullopt: there is none) and create is the write that
  // makes it; made(resource) turns what App Store Connect answered into T.
  // Under oneAtATime(key): a found object is adopted (nothing is sent);
  // else create is sent; when that ends with an unknown outcome, find()
  // runs again and what it finds is adopted; found nothing: the error,
  // settled as not applied; find failing: the error, still unknown.
  // *created tells whether this call made it. A failing first find() is
  // returned as it is (nothing was sent).
  template <class T, class Find, class Made>
    requires std::invocable<Made, apple::ASCResource>
  base::Result<T> createOnce(std::string key, Find&& find, const apple::ASCWrite& create, Made&& made,
                             bool* created = nullptr) {
    if (created) *created = false;
    if (!holdKey(std::move(key))) return keyErr_;
    return remote_write_detail::createAdopting<T>(std::forward<Find>(find), [&] { return send(create); },
                                                  std::forward<Made>(made), created);
  }
  // The same when T is the created resource itself.
  template <class Find>
  base::Result<apple::ASCResource> createOnce(std::string key, Find&& find, const apple::ASCWrite& create,
                                              bool* created = nullptr) {
    return createOnce<apple::ASCResource>(
        std::move(key), std::forward<Find>(find), create, [](apple::ASCResource r) { return r; }, created);
  }
  // Under adoptOnly: find() lists every object App Store Connect holds
  // under the key (nothing: none); one that rule.matches is adopted, any
  // other finding is refused with 409 naming what was found (isConflict),
  // nothing sent. After an unknown outcome the one object find() lists then
  // is what the write made (two: refused as above); a timed-out write found
  // nowhere yet stays unknown.
  template <class T, class Find, class Made>
    requires std::invocable<Made, apple::ASCResource>
  base::Result<T> createOnce(std::string key, Find&& find, const adoptOnly<T>& rule, const apple::ASCWrite& create,
                             Made&& made, bool* created = nullptr) {
    if (created) *created = false;
    if (!holdKey(key)) return keyErr_;
    return remote_write_detail::createAdoptingOnly<T>(writeLocks(), key, std::forward<Find>(find), rule,
                                                      [&] { return send(create); }, std::forward<Made>(made), created);
  }
  template <class Find>
  base::Result<apple::ASCResource> createOnce(std::string key, Find&& find, const adoptOnly<apple::ASCResource>& rule,
                                              const apple::ASCWrite& create, bool* created = nullptr) {
    return createOnce<apple::ASCResource>(
        std::move(key), std::forward<Find>(find), rule, create, [](apple::ASCResource r) { return r; }, created);
  }

  // One change that is not a creation (update, delete, a relationship
  // added or removed). A refusal whose status is in tolerated counts as
  // done (a delete of what is already gone: {404}). After an unknown
  // outcome applied() reads whether the change holds: true → done; false →
  // the error settled as not applied; its own error → the error, still
  // unknown. The reply's resource, when there is one, lands in *reply.
  base::Error change(const apple::ASCWrite& write, const std::function<base::Result<bool>()>& applied,
                     std::initializer_list<int> tolerated = {}, apple::ASCResource* reply = nullptr);
  // As change, for a write to one of Apple's other services (the web
  // services, the developer portal), whose clients the kit does not hold:
  // send makes the call. App Store Connect API writes use change.
  base::Error changeVia(const std::function<base::Error()>& send, const std::function<base::Result<bool>()>& applied,
                        std::initializer_list<int> tolerated = {});

  // A fresh read of path: false when App Store Connect answers 404 (it is
  // gone), true when it answers the resource; its other errors as they are.
  // The check of a deletion's outcome.
  base::Result<bool> exists(const std::string& path) const;
  // A fresh read of path: the resource, or nullopt when App Store Connect
  // answers 404; its other errors as they are.
  base::Result<std::optional<apple::ASCResource>> read(const std::string& path) const;
  // Whether the resource at path holds every one of these attributes as
  // given (a 404 counts as not): the check of an update's outcome.
  base::Result<bool> holds(const std::string& path, const json::Object& attributes) const;

  // The same rules for work this request hands to a remote operation or to
  // its workers (after connect()).
  remoteWriter writer() const;

  // --- 4. storing.
  // One Mutate; its failure answered through writeMutateErr with notFound
  // (false: the request ends). A successful one adds doneText (when given)
  // to the steps finished.
  bool store(const std::function<base::Error(store::State&)>& fn, std::string_view notFound,
             std::string doneText = "");
  // The same for a change that touches only what scope names.
  bool store(const store::Scope& scope, const std::function<base::Error(store::State&)>& fn,
             std::string_view notFound, std::string doneText = "");
  // Names a step finished at App Store Connect, for the failure reply.
  void did(std::string text) { done_.push_back(std::move(text)); }
  const std::vector<std::string>& done() const { return done_; }

  // --- 5.
  void invalidate(const std::vector<std::string>& keys);
  // Answers a remote step's error: writeAppleErrWithLogs with the prefix,
  // App Store Connect's facts and the steps done.
  void fail(const base::Error& err);
  // The same with the prefix of one step of a multi-step write ("App Store
  // Connect 创建排行榜失败：") in place of the kit's own.
  void fail(const base::Error& err, std::string_view stepPrefix);

 private:
  remoteWrite(const remoteWrite& parent, const base::Context& ctx);  // worker()
  bool holdKey(std::string key);
  keyedLocks& writeLocks() const;
  // The one place a described write is sent.
  base::Result<apple::ASCResource> send(const apple::ASCWrite& write) const;

  EngineContext& s_;
  net::ResponseWriter& w_;
  net::Request& r_;
  std::string prefix_;
  std::shared_ptr<apple::ASC> asc_;
  std::optional<model::App> app_;
  std::string remoteAppID_;
  std::optional<keyedLocks::Guard> held_;
  std::string heldKey_;
  base::Error keyErr_;
  std::vector<std::string> done_;
  std::optional<base::Context> ctx_;  // a worker's own; else the request's
};

}  // namespace vellumar::engine
