/*
 * Carries a request's change to App Store Connect and then into the store. app, connect and
 * remoteApp fill in the stored app, the client and the remote id, which the later calls use
 * without checking, so they must succeed first. A failed change goes through settle, which decides
 * between done, not applied and still unknown. remoteWriter applies the same sending rules without
 * a request to answer, and remoteWrite::change delegates to it. Finished steps gather in done_,
 * which the error replies of fail and store pass on.
 */
#include "engine/core/remote_write.h"

#include <algorithm>

#include "engine/core/context.h"
#include "engine/core/state_reply.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

// The payload of refuse(): the reply's status.
struct refusal {
  int status = 0;
};

}  // namespace

base::Error refuse(int status, std::string message) {
  // The payload type is private to this source file, so writeMutateErr recognises a refusal by its
  // type and not by its text.
  return base::Error::WithPayload(std::move(message), {}, refusal{status});
}

void writeMutateErr(EngineContext& s, net::ResponseWriter& w, const base::Error& err, std::string_view notFound,
                    const std::vector<std::string>& done) {
  errorFacts facts;
  facts.done = done;
  // The handler's notFound text replaces the error's own message here, while a refusal below keeps
  // its message.
  if (base::Is(err, errNotFound)) return writeErrorEnvelope(w, 404, "", notFound, {}, facts);
  if (const refusal* r = err.Payload<refusal>()) return writeErrorEnvelope(w, r->status, "", err.message(), {}, facts);
  // The log keeps the whole text; the reply goes to whoever asked and says
  // nothing of this machine's folders.
  s.addLog("error", "store", "{} ({}): {}", base::Is(err, store::ErrSaveFailed) ? "save failed" : "change failed",
           notFound, err.message());
  writeErrorEnvelope(w, 500, "", storeErrText(s.Store, err), {}, facts);
}

namespace {

// The payload of conflictWith().
struct adoptionConflict {};

}  // namespace

bool timedOutAfterSending(const base::Error& err) {
  if (!net::IsOutcomeUnknown(err)) return false;
  // A timeout counts by its error kind or by this wording in its message. If the wording changed,
  // such a write would be settled as not applied as soon as a check found nothing, though it may
  // still land.
  return base::Is(err, base::ErrDeadlineExceeded) || err.message().find("timeout awaiting response") != std::string::npos;
}

base::Error conflictWith(std::string what, const std::vector<std::string>& found, bool twice) {
  std::string list;
  // The separator goes before each name but the first: "A" and "B" become "A; B".
  for (const auto& f : found) list += (list.empty() ? "" : "; ") + f;
  std::string text = twice ? fmt::format("App Store Connect already holds more than one {}: {}; nothing was sent, "
                                         "rename or remove one on App Store Connect first",
                                         what, list)
                           : fmt::format("App Store Connect already holds {}, not as this request asks: {}; "
                                         "nothing was sent",
                                         what, list);
  return base::Error::WithPayload(std::move(text), {}, adoptionConflict{});
}

// An empty error is tested first, so success is never taken for a conflict.
bool isConflict(const base::Error& err) { return err && err.Payload<adoptionConflict>() != nullptr; }

base::Error settledNotApplied(const base::Error& err) {
  // The facts of App Store Connect's own answer stay; only the transport's
  // mark of an unknown outcome goes.
  if (const apple::ASCError* facts = apple::ASCErrorOf(err)) return base::Error::WithPayload(err.message(), {}, *facts);
  // Only the text is carried over, so the result no longer counts as an unknown outcome.
  return base::Error::New(err.message());
}

base::Result<bool> listsID(const base::Result<std::vector<apple::ASCResource>>& listed, std::string_view id) {
  if (!listed.ok()) return listed.error();
  return std::any_of(listed->begin(), listed->end(), [&](const apple::ASCResource& r) { return r.ID == id; });
}

remoteWrite::remoteWrite(EngineContext& s, net::ResponseWriter& w, net::Request& r, std::string prefix)
    : s_(s), w_(w), r_(r), prefix_(std::move(prefix)) {}

const base::Context& remoteWrite::ctx() const { return ctx_ ? *ctx_ : r_.Ctx; }

// The guard, its key, the key error and the finished steps start empty: a guard cannot be copied,
// and a worker's creation takes a key of its own. The client is shared, while the response and
// request are references to the parent's.
remoteWrite::remoteWrite(const remoteWrite& parent, const base::Context& ctx)
    : s_(parent.s_),
      w_(parent.w_),
      r_(parent.r_),
      prefix_(parent.prefix_),
      asc_(parent.asc_),
      app_(parent.app_),
      remoteAppID_(parent.remoteAppID_),
      ctx_(ctx) {}

remoteWrite remoteWrite::worker(const base::Context& ctx) const { return remoteWrite(*this, ctx); }

bool remoteWrite::app(std::string_view appID) {
  // app_ is the kit's own copy, so later changes in the store do not show in storedApp().
  app_ = appRecordInState(s_.Store, appID);
  if (!app_) {
    writeErr(w_, 404, "app not found");
    return false;
  }
  return true;
}

bool remoteWrite::connect() {
  // A client already obtained is kept, so calling connect() before remoteApp(), or twice, is
  // harmless.
  if (asc_) return true;
  auto api = s_.ascClient();
  if (!api.ok()) {
    writeAppleErrWithLogs(w_, "", api.err, {});
    return false;
  }
  asc_ = std::move(api.client);
  return true;
}

bool remoteWrite::remoteApp(std::string_view appID) {
  // The stored app is looked up first, so an unknown id is answered with 404 before a client is
  // asked for.
  if (!app(appID) || !connect()) return false;
  auto id = s_.resolveRemoteAppID(ctx(), *asc_, *app_);
  if (!id.ok()) {
    writeAppleErrWithLogs(w_, "", id.error(), {});
    return false;
  }
  remoteAppID_ = std::move(id).value();
  return true;
}

keyedLocks& remoteWrite::writeLocks() const { return s_.writeLocks; }

bool remoteWrite::holdKey(std::string key) {
  // One key per kit: a second one (or the same again) runs under the first.
  if (held_) return true;
  auto g = s_.writeLocks.acquire(ctx(), key);
  if (!g.ok()) {
    // The error is kept, not answered: createOnce returns it to its caller, while oneAtATime
    // writes the reply itself.
    keyErr_ = g.error();
    return false;
  }
  held_ = std::move(g).value();
  heldKey_ = std::move(key);
  return true;
}

bool remoteWrite::oneAtATime(std::string key) {
  if (holdKey(std::move(key))) return true;
  writeAppleErrWithLogs(w_, "", keyErr_, {});
  return false;
}

namespace {

// After a write failed: a tolerated refusal counts as done; an unknown
// outcome is settled by applied() when it can say.
base::Error settle(base::Error err, const std::function<base::Result<bool>()>& applied,
                   std::initializer_list<int> tolerated) {
  if (!err) return {};
  // Tolerated statuses come before any check: a delete answered 404 with {404} tolerated is done
  // without a further read.
  for (int status : tolerated)
    if (apple::IsASCStatus(err, status)) return {};
  // A definite refusal stands as it is, and so does an unknown outcome when the caller gave no way
  // to check it.
  if (!net::IsOutcomeUnknown(err) || !applied) return err;
  auto holds = applied();
  // A failed check says nothing about the write, so the write's own error is returned, still
  // unknown, and not the check's.
  if (!holds.ok()) return err;
  if (*holds) return {};
  // Past its time limit the write may still land: not known yet.
  return timedOutAfterSending(err) ? err : settledNotApplied(err);
}

}  // namespace

base::Result<apple::ASCResource> remoteWrite::send(const apple::ASCWrite& write) const {
  // Needs a successful connect() before it, as asc_ is used unchecked.
  return asc_->Send(ctx(), write);
}

base::Error remoteWrite::change(const apple::ASCWrite& write, const std::function<base::Result<bool>()>& applied,
                                std::initializer_list<int> tolerated, apple::ASCResource* reply) {
  return writer().change(ctx(), write, applied, tolerated, reply);
}

base::Error remoteWrite::changeVia(const std::function<base::Error()>& send,
                                   const std::function<base::Result<bool>()>& applied,
                                   std::initializer_list<int> tolerated) {
  // send() runs exactly once; an unknown outcome is followed by a check, not by a second attempt.
  return settle(send(), applied, tolerated);
}

namespace {

// A to-one read of an empty relationship answers {"data": null}: none.
base::Result<bool> existsAt(const apple::ASC& asc, const base::Context& ctx, const std::string& path) {
  apple::ASCSingle got;
  base::Error err = asc.DoInto(ctx, "GET", path, nullptr, got);
  if (!err) return !got.Data.ID.empty();
  if (apple::IsASCStatus(err, 404)) return false;
  return err;
}

}  // namespace

base::Result<bool> remoteWrite::exists(const std::string& path) const { return existsAt(*asc_, ctx(), path); }

// The writer shares ownership of the client but only points at the engine's locks, so it may
// outlive this kit but not the engine context.
remoteWriter remoteWrite::writer() const { return remoteWriter(s_.writeLocks, asc_); }

base::Error remoteWriter::change(const base::Context& ctx, const apple::ASCWrite& write,
                                 const std::function<base::Result<bool>()>& applied,
                                 std::initializer_list<int> tolerated, apple::ASCResource* reply) const {
  auto sent = asc_->Send(ctx, write);
  if (sent.ok()) {
    // *reply is filled only when the send itself succeeded. A change counted as done through a
    // tolerated status or applied() leaves it untouched, so callers must not rely on it after
    // every success.
    if (reply) *reply = std::move(sent).value();
    return {};
  }
  return settle(sent.error(), applied, tolerated);
}

base::Result<bool> remoteWriter::exists(const base::Context& ctx, const std::string& path) const {
  return existsAt(*asc_, ctx, path);
}

base::Result<std::optional<apple::ASCResource>> remoteWrite::read(const std::string& path) const {
  apple::ASCSingle got;
  base::Error err = asc_->DoInto(ctx(), "GET", path, nullptr, got);
  // Checked before the general error, since a 404 is an answer here (no resource) and not a
  // failure.
  if (apple::IsASCStatus(err, 404)) return std::optional<apple::ASCResource>();
  if (err) return err;
  // {"data": null}: an empty to-one relationship.
  if (got.Data.ID.empty()) return std::optional<apple::ASCResource>();
  return std::optional<apple::ASCResource>(std::move(got.Data));
}

base::Result<bool> remoteWrite::holds(const std::string& path, const json::Object& attributes) const {
  auto got = TRY(read(path));
  if (!got) return false;
  // Only the given attributes are compared and others on the resource are ignored. One that is
  // missing counts as a mismatch, even when the expected value is null; an empty set holds for any
  // resource that exists.
  for (const auto& [k, v] : attributes) {
    auto it = got->Attributes.find(k);
    if (it == got->Attributes.end() || !(it->second == v)) return false;
  }
  return true;
}

bool remoteWrite::store(const std::function<base::Error(store::State&)>& fn, std::string_view notFound,
                        std::string doneText) {
  return store(store::Scope::All(), fn, notFound, std::move(doneText));
}

bool remoteWrite::store(const store::Scope& scope, const std::function<base::Error(store::State&)>& fn,
                        std::string_view notFound, std::string doneText) {
  // Without a store the change fails as not found, so the handler's notFound text is answered with
  // 404.
  base::Error err = s_.Store ? s_.Store->Mutate(scope, fn) : base::Error(errNotFound);
  if (err) {
    writeMutateErr(s_, w_, err, notFound, done_);
    return false;
  }
  // Recorded only after the Mutate succeeded, so a later error reply does not list a step that
  // failed.
  if (!doneText.empty()) done_.push_back(std::move(doneText));
  return true;
}

void remoteWrite::invalidate(const std::vector<std::string>& keys) { s_.syncCache.invalidate(keys); }

void remoteWrite::fail(const base::Error& err) { fail(err, prefix_); }

void remoteWrite::fail(const base::Error& err, std::string_view stepPrefix) {
  // A conflict is the engine's own finding and not an error reply from Apple, so it gets its 409
  // here instead of going through the Apple error mapping. Both paths carry the step prefix and
  // the steps done.
  if (isConflict(err)) {
    errorFacts facts;
    facts.done = done_;
    return writeErrorEnvelope(w_, 409, "", std::string(stepPrefix) + err.message(), {}, facts);
  }
  writeAppleErrWithLogs(w_, stepPrefix, err, {}, done_);
}

}  // namespace vellumar::engine
