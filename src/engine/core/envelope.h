// The reply envelope every handler answers through: {"data": ...} on
// success, {"code","error","message"[,"logs"]} on failure with the code
// derived from the status and the words of the message; and the request
// body decoder with its caps (the route's, see body_caps.h, and 32 MiB in
// any case).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "json/record.h"
#include "net/http.h"

namespace vellumar::engine {

// Sentinel errors of Apple access (compared by identity through wrapping).
extern const base::Error errNotLoggedIn;
extern const base::Error errFreeUnsupported;
extern const base::Error errNoASCKey;
extern const base::Error errNoPortalSession;
extern const base::Error errFreeNotSignedIn;
extern const base::Error errAppleCredentialCheck;
extern const base::Error errNotFound;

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
void writeAuthErr(net::ResponseWriter& w, const base::Error& err);
void writeAppleErrWithLogs(net::ResponseWriter& w, std::string_view prefix, const base::Error& err,
                           const std::vector<std::string>& logs);

// Reads the first JSON value of the body (at most the route's cap,
// r.MemoryBodyCap, and 32 MiB in any case; what follows it is not read).
// "EOF" for an empty body; ErrBodyTooLarge past the cap, and before
// anything is read when the declared length is over it.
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
