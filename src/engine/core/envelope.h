// The reply envelope every handler answers through: {"data": ...} on
// success, {"code","error","message"[,"logs"]} on failure with the code
// derived from the status and the words of the message, and, for a refusal
// the engine knows by name, its stable "reason" and the request member
// ("field") it is about (error_reasons.h); and the request body decoder with
// its caps (the route's, see body_caps.h, and 32 MiB in any case).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "json/record.h"
#include "net/http.h"
#include "store/encoded.h"

namespace vellumar::engine {

// Sentinel errors of Apple access (compared by identity through wrapping).
extern const base::Error errNotLoggedIn;
extern const base::Error errFreeUnsupported;
extern const base::Error errNoASCKey;
extern const base::Error errNoPortalSession;
extern const base::Error errFreeNotSignedIn;
extern const base::Error errAppleCredentialCheck;
extern const base::Error errNotFound;
// App Store Connect holds another file under a build number (answered 409).
extern const base::Error errBuildNumberTaken;

inline constexpr int64_t kMaxJSONBody = 33554432;  // 32 MiB

std::string deriveErrorCode(int status, std::string_view message);

void writeErr(net::ResponseWriter& w, int status, std::string_view message);

// The longest name, identifier or other short free text a request may store,
// in characters: every such text is kept in the state, held in memory and
// copied into replies, so none may grow without bound.
inline constexpr size_t kMaxTextChars = 256;
// The refusal of a text longer than max characters ("name is too long: 300
// characters, at most 256"), or empty when it fits.
std::string textTooLong(std::string_view field, std::string_view value, size_t max = kMaxTextChars);

// Writes already-encoded JSON as the value of "data".
void writeDataRaw(net::ResponseWriter& w, int status, std::string_view json);
// The same for text the store keeps, written piece by piece as it lies.
void writeDataEncoded(net::ResponseWriter& w, int status, const store::EncodedJSON& json);

template <class T>
void writeData(net::ResponseWriter& w, int status, const T& value) {
  auto text = json::Marshal(value);
  if (!text.ok()) {
    writeErr(w, 500, text.error().message());
    return;
  }
  writeDataRaw(w, status, *text);
}

// The free-form JSON of a record (null when it cannot be written), for
// reply objects that hold records beside other members.
template <class T>
json::Value valueOf(const T& v) {
  auto r = json::ToValue(v);
  return r.ok() ? std::move(r).value() : json::Value();
}

void writeErrCodeWithLogs(net::ResponseWriter& w, int status, std::string_view code, std::string_view message,
                          const std::vector<std::string>& logs);
// A refusal whose reason and field the handler names itself, for the few
// texts the table of error_reasons.cpp cannot tell apart. The reason must be
// one of allErrorReasons(); the code is derived.
void writeErrReason(net::ResponseWriter& w, int status, std::string_view reason, std::string_view field,
                    std::string_view message);
void writeAuthErr(net::ResponseWriter& w, const base::Error& err);

// What an error reply may say beside code, error, message and logs. Each
// member is written only when known, so replies of handlers that know
// nothing more keep their old shape. A new member of the error envelope
// joins here and in writeErrorEnvelope.
struct errorFacts {
  // "apple_status": the HTTP status App Store Connect answered (0: none).
  int appleStatus = 0;
  // "apple_code": the code of App Store Connect's first error ("" : none).
  std::string appleCode;
  // "retry_after": seconds App Store Connect asked to wait (-1: none).
  int64_t retryAfter = -1;
  // "outcome": "unknown" when the change may or may not have been applied
  // at App Store Connect (sent, no reply, and a fresh look-up could not
  // tell); a retry with the same body is how to settle it.
  bool outcomeUnknown = false;
  // "done": what a multi-step write had finished when it failed, in order,
  // each a short text naming the step and the remote id it made or changed
  // ("created beta group 6400000001", "stored tester 77"); written when not
  // empty. Everything named here is at App Store Connect and in the state.
  std::vector<std::string> done;
};

// The facts an error carries of App Store Connect (its ASCError payload)
// and of the transport (outcome unknown), through any wrapping.
errorFacts appleErrorFacts(const base::Error& err);

// text with every mention of the folder dir taken out ("write
// /data/state.json.tmp: ..." → "write state.json.tmp: ..."); text as it is
// when dir is empty.
std::string withoutFolder(std::string_view text, const std::string& dir);

// While one is alive on a thread, every error envelope written on that
// thread leaves out the folder's path (withoutFolder), whatever handler
// wrote it: a failed save or upload names the file it could not write, the
// reply goes to whoever asked, and the data folder's path says nothing they
// can act on (the engine log keeps the full text). The route table opens
// one around every handler with the engine's data folder. Scopes nest; the
// innermost holds.
class privateFolderScope {
 public:
  explicit privateFolderScope(const std::string* dir);
  ~privateFolderScope();
  privateFolderScope(const privateFolderScope&) = delete;
  privateFolderScope& operator=(const privateFolderScope&) = delete;

 private:
  const std::string* outer_;
};

// The error envelope with its facts, and the reason and field its message
// names (error_reasons.h); writeErrCodeWithLogs is this with no facts.
void writeErrorEnvelope(net::ResponseWriter& w, int status, std::string_view code, std::string_view message,
                        const std::vector<std::string>& logs, const errorFacts& facts);

// Apple's refusals keep their status (502, or 401/403/400 for the access
// sentinels) and carry appleErrorFacts(err) beside the message; done, when
// given, names the steps a multi-step write had finished.
void writeAppleErrWithLogs(net::ResponseWriter& w, std::string_view prefix, const base::Error& err,
                           const std::vector<std::string>& logs, const std::vector<std::string>& done = {});

// The refusal of text that is not UTF-8, naming what holds it (a request
// body, an archive member) and its first byte that is not; none for UTF-8.
// Every text a request brings is checked here before it is read: what
// cannot be stored as it came is refused, never stored with characters
// replaced.
base::Error refuseNonUTF8(std::string_view what, std::string_view text);

// Reads the first JSON value of the body (at most the route's cap,
// r.MemoryBodyCap, and 32 MiB in any case; what follows it is not read).
// "EOF" for an empty body; ErrBodyTooLarge past the cap, and before
// anything is read when the declared length is over it; refuseNonUTF8's
// refusal for a value that is not UTF-8.
base::Result<std::string> readFirstJSONValue(net::Request& r);

// Decodes the body into target; unknown members are ignored. Handlers
// answer an error with 400 and its text.
template <class T>
base::Error decodeJSON(net::Request& r, T& target) {
  auto text = readFirstJSONValue(r);
  if (!text.ok()) return text.error();
  auto v = json::Unmarshal<T>(*text);
  if (!v.ok()) return v.error();
  target = std::move(v).value();
  return {};
}

}  // namespace vellumar::engine
