// A fake App Store Connect API on 127.0.0.1 for tests. It records every
// request, answers from scripted routes (newest first) and, once
// EnableState() is called, from a store of JSON:API resources by type and id
// (relationships, include, filters, sort, pagination with links.next). It
// can run build and asset uploads whose upload addresses point back at
// itself, injects failures per method and path (N times) and per chunk and
// attempt, and counts requests in flight.
//
// Sharing: one fake per test (or per suite, when its tests clear what they
// rely on). Every public member function may be called from any thread,
// also while requests are being served; the public data members (operation
// settings, ChunkStatus, BuildLookupsBeforeVisible ...) are set before the
// client under test starts sending. Handlers given to On() run on the
// server's threads, several at once, and must lock what they share.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/value.h"

namespace vellumar::fakes {

struct RecordedRequest {
  std::string method;
  std::string path;    // as sent, without the query
  std::string query;   // raw query, without "?"
  std::string target;  // path + "?" + query when there is one
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;    // API requests only; upload chunks keep just the size
  int64_t bodySize = 0;
  int remotePort = 0;  // the client's side of the connection

  std::string Header(std::string_view name) const;  // first value, any case; "" when absent
  bool HasHeader(std::string_view name) const;
};

struct FakeReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;

  static FakeReply JSON(int status, std::string body) { return FakeReply{status, std::move(body), "application/json", {}}; }
  static FakeReply Status(int status, std::string body = "") { return JSON(status, std::move(body)); }
};

using FakeHandler = std::function<FakeReply(const RecordedRequest&)>;

// JSON:API reply texts for scripted routes. attributesJSON is an object text.
std::string ResourceJSON(std::string_view type, std::string_view id, std::string_view attributesJSON = "{}");
// {"data": resource}
std::string SingleReply(std::string_view resourceJSON);
// {"data": [...], "included": [...], "links": {"next": next}}
std::string ListReply(const std::vector<std::string>& resources, std::string_view next = "",
                      const std::vector<std::string>& included = {});

class FakeASC {
 public:
  FakeASC();
  ~FakeASC();
  FakeASC(const FakeASC&) = delete;
  FakeASC& operator=(const FakeASC&) = delete;

  std::string BaseURL() const;  // http://127.0.0.1:<port>
  int Port() const { return port_; }

  // Routes: method and path (without query). A path ending in "*" matches by
  // prefix. Later routes win over earlier ones. Unmatched requests get 404.
  void On(std::string method, std::string path, FakeHandler h);
  // Replies served one per request in order; the last one repeats.
  void Script(std::string method, std::string path, std::vector<FakeReply> replies);

  std::vector<RecordedRequest> Requests() const;  // every request in arrival order, chunks included
  std::vector<RecordedRequest> Requests(std::string_view method, std::string_view path) const;
  size_t Count(std::string_view method, std::string_view path) const;
  void ClearRequests();

  // --- injected failures ---------------------------------------------------
  // The next `times` requests of method and path (a trailing "*" matches by
  // prefix; times < 0 means every one) are answered status with body (an
  // App Store Connect error body when empty) before any route or the store
  // sees them. They are still logged. Injections are tried newest first.
  void Fail(std::string method, std::string path, int status, std::string body = "", int times = 1);
  // As Fail, after letting the first `skip` matching requests through: the
  // third of a run of uploads failing is FailAfter(..., 2, ...).
  void FailAfter(std::string method, std::string path, int skip, int status, std::string body = "", int times = 1);
  // {"errors": [{"status", "code", "title", "detail"}]}
  static std::string ErrorBody(int status, std::string_view code = "", std::string_view detail = "");

  // Every way a call to App Store Connect goes wrong, for InjectFault.
  struct Fault {
    enum class Kind {
      Answer,            // the status and body below; the change is not applied
      ResetBeforeApply,  // the connection is reset once the request is read; nothing applied
      LostReply,         // the change is applied, then the connection closes with no reply
      Stall,             // the change is applied, the reply held until the client hangs up (or `stall` passes)
      Late,              // held until the client hangs up (or `stall` passes), then applied, with no reply:
                         // App Store Connect finishing a write after the client's time limit
    };
    Kind kind = Kind::Answer;
    int status = 500;
    std::string body;         // Answer: an App Store Connect error document when empty
    int64_t retryAfter = -1;  // Answer: a Retry-After header of these seconds when >= 0
    std::chrono::milliseconds stall{10000};

    static Fault Answer(int status, int64_t retryAfter = -1) {
      Fault f;
      f.status = status;
      f.retryAfter = retryAfter;
      return f;
    }
    static Fault Reset() { return Fault{Kind::ResetBeforeApply}; }
    static Fault Lost() { return Fault{Kind::LostReply}; }
    static Fault Stalled() { return Fault{Kind::Stall}; }
    static Fault LateApply() { return Fault{Kind::Late}; }
    // "500", "409", "429", "reset", "lost", "stall", "late": a name for tables and reports.
    std::string Name() const;
  };
  // The nth (1 = the next) request of method and path (trailing "*" as for
  // Fail) from now on meets the fault, once; the requests before it pass.
  void InjectFault(std::string method, std::string path, int nth, Fault fault);
  // Drops every injection not yet used (Fail, FailAfter, InjectFault).
  void ClearFaults();
  // Waits until every request met by a Late fault has been applied (false
  // when the deadline passes first).
  bool AwaitLate(std::chrono::milliseconds deadline) const;
  // One of each fault class above: 500, 409, 429 with Retry-After, a reset
  // before the change is applied, a reply lost after it, a stall.
  static std::vector<Fault> EveryFault();

  // --- concurrency ------------------------------------------------------------
  // API requests (not upload chunks) in flight now and at most so far.
  int APIInFlight() const { return apiInFlight_.load(); }
  int APIMaxInFlight() const { return apiMaxInFlight_.load(); }
  // Counts the requests of method and path (trailing "*" as above) in flight
  // and holds each one until `hold` of them are in flight at once or the
  // deadline passes (hold <= 1 only counts), so a test can see a fan-out
  // reach its limit. MaxInFlight(method, path) reads the pattern's maximum.
  void GateAPI(std::string method, std::string path, int hold, std::chrono::milliseconds deadline);
  int MaxInFlight(std::string_view method, std::string_view path) const;

  // --- stateful resources --------------------------------------------------------
  // One stored JSON:API resource. Relationships are kept in their JSON:API
  // form: name -> {"data": {"type", "id"}} or {"data": [...]}.
  struct Resource {
    std::string type, id;
    json::Object attributes;
    json::Object relationships;
  };
  // Requests that no route and no injection answers are served from the
  // store (any /vN/ prefix reads the same resources):
  //   GET    /vN/<type>                      list (filter[...], sort, limit, cursor, include)
  //   GET    /vN/<type>/<id>                 one (include)
  //   GET    /vN/<type>/<id>/<rel>           related: the linkage stored under rel, or else
  //                                          the resources of rel's type that link back to
  //                                          <type>/<id>; to-one when rel is singular
  //   POST   /vN/<type>                      create (201; data.type must match, 409 otherwise)
  //   PATCH  /vN/<type>/<id>                 attributes merged, relationships replaced
  //   DELETE /vN/<type>/<id>                 204, 404 when absent
  //   PATCH|POST|DELETE /vN/<type>/<id>/relationships/<rel>   set, add to, remove from linkage
  // Ids in paths are percent-decoded, so "a%2Fb" names the id "a/b".
  // filter[key]=a,b matches when the attribute key (texts, numbers, flags
  // as text) or the relationship key's linked id is one of the values;
  // filter[id] matches the id. Pages hold limit (default 50, at most 200)
  // resources; links.next carries the rest with "cursor".
  void EnableState();
  // Stores (or replaces) a resource; an empty id gets a new numeric one,
  // which is returned.
  std::string Put(std::string type, std::string id, json::Object attributes = {},
                  json::Object relationships = {});
  std::optional<Resource> Find(std::string_view type, std::string_view id) const;
  std::vector<Resource> All(std::string_view type) const;  // insertion order
  bool Remove(std::string_view type, std::string_view id);
  // Forgets every stored resource and starts new ids (upload reservations'
  // too) from the first again, so runs that start from the same resources
  // make the same ids and paths; the
  // rules, routes and aliases stay. Injections and the request log are
  // left to ClearFaults and ClearRequests.
  void ClearResources();
  // Related lists whose resource type is not the relationship's name:
  // GET /vN/<parentType>/<id>/<rel> reads childType (to-one when toOne).
  void Alias(std::string parentType, std::string rel, std::string childType, bool toOne);
  // {"data": {"type", "id"}} and {"data": [{"type", "id"}, ...]}
  static json::Value To(std::string_view type, std::string_view id);
  static json::Value ToMany(std::string_view type, const std::vector<std::string>& ids);
  // With the store enabled, a committed build upload file turns into a
  // "builds" resource (attributes version = the upload's build number,
  // uploadedDate, processingState = UploadedBuildState, expired false;
  // relationships app and preReleaseVersion, whose version and platform are
  // the upload's) that the first this many build listings after the commit
  // do not show yet (0: the next listing shows it).
  int BuildLookupsBeforeVisible = 0;
  std::string UploadedBuildState = "VALID";

  // --- App Store Connect's rules for the business resources ----------------------
  // With the store on, creations are refused and carried out as App Store
  // Connect does it for availability, prices, TestFlight, Game Center and
  // custom product pages:
  //   - the duplicates below answer 409 ENTITY_ERROR.ATTRIBUTE.INVALID.DUPLICATE:
  //     a second app availability or Game Center detail of an app, a
  //     leaderboard or achievement whose vendorIdentifier its detail already
  //     has, a custom product page whose name the app already has, a tester
  //     whose email (any letter case) the group already has, a beta group
  //     whose name the app already has, an in-app purchase whose product id
  //     the app already has, a subscription group whose reference name the
  //     app already has, a purchase localization of a locale (any letter
  //     case) the purchase already has, a version whose version string and
  //     platform the app already has, a version localization (or app-info
  //     localization) of a locale its version (app info) already has, in
  //     any letter case, a second phased release or App Review detail of a
  //     version;
  //   - review submissions as App Store Connect runs them: a new one starts
  //     READY_FOR_REVIEW and is refused (409) while the app has an open one
  //     of the platform; items go only into an editable submission, each
  //     version once; "submitted" needs an item and moves the submission
  //     and its versions to WAITING_FOR_REVIEW; "canceled" takes a waiting
  //     or running one to CANCELING and its versions to DEVELOPER_REJECTED;
  //     a release request needs a version PENDING_DEVELOPER_RELEASE and
  //     makes it READY_FOR_SALE (409 otherwise);
  //   - the resources of a creation's "included" whose ids are "${...}" are
  //     created with it under new ids, and its relationships link them; a
  //     territory link to a territory the store lacks (when it holds any)
  //     refuses the whole creation with 409;
  //   - a new price schedule replaces the app's (or the purchase's) schedule
  //     and its prices;
  //   - a new customer review response replaces the review's earlier one;
  //   - an app availability cannot be changed once created (PATCH: 405).
  void ModelBusinessRules();
  // POST /vN/<type> answers 409 when a stored resource of that type has the
  // same values of these attributes (letter case ignored when foldCase) and,
  // when scopeRel is not empty, links one of the ids the body links under
  // scopeRel.
  void RefuseDuplicates(std::string type, std::vector<std::string> attributes, std::string scopeRel,
                        bool foldCase = false);
  // Every API request of method and path (trailing "*" as above) waits a
  // random time between min and max, after it is logged and counted in
  // flight and before anything answers it; the times come from seed.
  void Delay(std::string method, std::string path, std::chrono::milliseconds min, std::chrono::milliseconds max,
             uint32_t seed = 1);
  // Drops every Delay; requests already waiting keep their time.
  void ClearDelays();

  // --- public app lookup ------------------------------------------------------------
  // Serves GET /lookup?id=1,2&country=us as the public app-lookup service
  // does ({"resultCount", "results": [{"trackId", "artworkUrl512", ...}]})
  // from the stored resources of type "appLookup": id = track id,
  // attributes = the result's members; an attribute "country" (a comma
  // list) limits a result to those countries. Needs EnableState().
  void ServeAppLookup();

  // --- build uploads ---------------------------------------------------------
  // Serves POST /v1/buildUploads (id "upl-N"), POST /v1/buildUploadFiles
  // (id "file-N", operations of chunkSize bytes to <base>/upload/<file>/<i>)
  // and PATCH /v1/buildUploadFiles/<id>. Received chunk bytes are kept when
  // keepBytes, for comparison with the file.
  void EnableBuildUploads(int64_t chunkSize, bool keepBytes = true);
  // Extra per-operation settings of the operations handed out.
  std::string OperationMethod = "PUT";
  std::vector<std::pair<std::string, std::string>> OperationHeaders{{"Content-Type", "application/octet-stream"}};

  // --- asset uploads (screenshots, previews, app assets, attachments) ----------
  // Serves the reservation POST /v1/<type> (id "<type>-N", operations of
  // chunkSize bytes to <UploadBase or base>/upload/<id>/<i>, reading
  // data.attributes.fileSize) and the commit PATCH /v1/<type>/<id>, which
  // answers {"data": {"type", "id"}}. Chunks share the settings below with
  // build uploads.
  void EnableAssetUploads(std::string resourceType, int64_t chunkSize, bool keepBytes = true);
  // Scheme, host and port of the upload addresses handed out; empty means
  // BaseURL(). Lets a test put the uploads on another host name.
  std::string UploadBase;

  // Status to answer chunk i (1-based) on its attempt a (0-based) before
  // reading its body; 0 means accept. -1 holds the request until
  // ReleaseHeld() or the server stops (a chunk that never answers).
  std::function<int(int index, int attempt)> ChunkStatus;
  // Body of an injected chunk status.
  std::string ChunkErrorBody = "{\"errors\":[{\"detail\":\"injected\"}]}   \n";
  // The body of every accepted chunk (empty: none), as real upload services
  // answer with a short document.
  std::string ChunkReplyBody;
  // Holds every chunk until this many are in flight at once (or the
  // deadline passes), so tests can see the concurrency limit reached.
  void GateChunks(int inFlight, std::chrono::milliseconds deadline);
  void ReleaseHeld();
  // After ReleaseHeld: a chunk whose ChunkStatus is -1 is held again.
  void HoldAgain();

  int MaxInFlight() const { return maxInFlight_.load(); }
  int InFlight() const { return inFlight_.load(); }
  int HeldNow() const { return held_.load(); }
  int ChunksAccepted() const { return accepted_.load(); }
  int Attempts(int index) const;
  // Bytes received for a declared file, assembled at the operations' offsets.
  std::string Uploaded(const std::string& fileID) const;
  int64_t ChunkBytesReceived() const { return chunkBytes_.load(); }

 // The fake's insides (fake_asc_internal.h); not for tests.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<int> inFlight_{0}, maxInFlight_{0}, held_{0}, accepted_{0};
  std::atomic<int64_t> chunkBytes_{0};
  std::atomic<int> apiInFlight_{0}, apiMaxInFlight_{0};
  std::atomic<int> lateInFlight_{0};
  FakeReply reserveUpload(const RecordedRequest& r, const std::string& type, const std::string& idPrefix);
  std::optional<Fault> injected(const RecordedRequest& r);
  int enterGate(const RecordedRequest& r);  // the gate's index, -1 for none
  void leaveGate(int gate);
  FakeReply serveState(const RecordedRequest& r);
  void commitBuildFile(const std::string& fileID);
  void storeUploadResource(const RecordedRequest& r, const std::string& type, const std::string& id);
  void mergeCommittedAsset(const RecordedRequest& r, const std::string& type, const std::string& id);
  void revealBuilds();  // with stateMu held
  friend struct FakeASCAccess;
};

// A minimal SOCKS5 proxy (RFC 1928, no auth or RFC 1929 user/password)
// relaying CONNECT to IPv4, IPv6 and domain targets.
class FakeSocks5 {
 public:
  // With a user name, only that user and password are accepted.
  explicit FakeSocks5(std::string user = "", std::string password = "");
  ~FakeSocks5();
  int Port() const { return port_; }
  std::string URL(std::string_view scheme = "socks5") const;
  int Connections() const { return connections_.load(); }
  // "host:port" of every CONNECT, domain names as sent.
  std::vector<std::string> Targets() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<int> connections_{0};
};

// Runs /usr/bin/tinyproxy on a free loopback port with a temporary
// configuration, for as long as the object lives.
class TinyProxy {
 public:
  TinyProxy();
  ~TinyProxy();
  bool ok() const { return pid_ > 0 && port_ > 0; }
  const std::string& error() const { return error_; }
  int Port() const { return port_; }
  std::string URL() const;

 private:
  int pid_ = -1;
  int port_ = 0;
  std::string dir_;
  std::string error_;
};

// A free TCP port on 127.0.0.1 (bound and released).
int FreeLoopbackPort();
// Temporary folder for a test's files (VELLUMAR_TEST_TMP or /tmp).
std::string TestTempDir(std::string_view name);

}  // namespace vellumar::fakes
