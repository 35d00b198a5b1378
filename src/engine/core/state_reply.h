// Replies read straight from the live state: the handler picks what it
// answers under the store's shared lock, that alone is encoded there, and
// the text is written once the lock is released. A read thus costs the
// records it answers, never a copy of the whole state, and a client that
// reads slowly holds only its own reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/core/envelope.h"
#include "json/record.h"
#include "net/http.h"
#include "store/state.h"
#include "store/store.h"

namespace vellumar::engine {

// A reply's JSON text, written by the pick itself (sortedText, or a
// reply put together from fixed tables encoded once); answered as it stands.
struct encodedReply {
  base::Result<std::string> text;
};

namespace state_reply_detail {
template <class T>
base::Result<std::string> replyText(T&& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, encodedReply>) return std::move(v.text);
  else return json::Marshal(v);
}

// The text the store keeps of a picked record (an app, its versions or one
// version), when it keeps one: shared with every other reader of it and
// with the next save, so answering it costs no encoding and no copy.
template <class Got>
std::optional<store::EncodedJSON> keptText(const store::Store* s, const store::State& st, const Got& got) {
  if constexpr (requires { s->Encoded(st, got); }) {
    if (s && got) return s->Encoded(st, got);
  }
  return std::nullopt;
}
}  // namespace state_reply_detail

// Answers 200 with pick(state) as "data"; pick runs under the read lock,
// must only read and may return a reference into the state (or an
// encodedReply). Without a store, pick sees an empty state.
template <class Pick>
void writeStateData(net::ResponseWriter& w, const store::Store* s, Pick&& pick) {
  std::optional<base::Result<std::string>> text;
  auto encode = [&](const store::State& st) -> base::Error {
    text.emplace(state_reply_detail::replyText(pick(st)));
    return {};
  };
  if (s) {
    if (base::Error err = s->View(encode)) return writeErr(w, 500, err.message());
  } else {
    (void)encode(store::State());
  }
  if (!text || !text->ok()) return writeErr(w, 500, text ? text->error().message() : "no reply");
  writeDataRaw(w, 200, **text);
}

// As writeStateData for a reply that may not exist: pick returns a pointer
// into the state (or an optional) of what is answered, and nothing when
// there is none; then nothing is written and false comes back, for the
// caller's own 404.
template <class Pick>
bool writeStateFound(net::ResponseWriter& w, const store::Store* s, Pick&& pick) {
  bool found = false;
  std::optional<base::Result<std::string>> text;
  std::optional<store::EncodedJSON> kept;
  auto encode = [&](const store::State& st) -> base::Error {
    auto got = pick(st);
    if (!got) return {};
    found = true;
    kept = state_reply_detail::keptText(s, st, got);
    if (!kept) text.emplace(state_reply_detail::replyText(*got));
    return {};
  };
  if (s) {
    if (base::Error err = s->View(encode)) {
      writeErr(w, 500, err.message());
      return true;
    }
  } else {
    (void)encode(store::State());
  }
  if (!found) return false;
  if (kept) {
    writeDataEncoded(w, 200, *kept);
    return true;
  }
  if (!text->ok()) {
    writeErr(w, 500, text->error().message());
    return true;
  }
  writeDataRaw(w, 200, **text);
  return true;
}

// writeStateFound for a reply put together from the state (an
// encodedReply): the text is kept under key until the state changes, so
// readers of the same large reply share one encoding. key must name
// everything the reply depends on besides the state.
template <class Pick>
bool writeStateFoundKept(net::ResponseWriter& w, const store::Store* s, const std::string& key, Pick&& pick) {
  bool found = false;
  std::optional<store::EncodedJSON> kept;
  std::optional<base::Result<std::string>> text;
  auto encode = [&](const store::State& st) -> base::Error {
    if ((kept = s->KeptReply(st, key))) {
      found = true;
      return {};
    }
    auto got = pick(st);
    if (!got) return {};
    found = true;
    base::Result<std::string> made = state_reply_detail::replyText(*got);
    if (!made.ok()) {
      text.emplace(std::move(made));
      return {};
    }
    auto shared = std::make_shared<const std::string>(std::move(made).value());
    s->KeepReply(st, key, shared);
    kept.emplace();
    kept->add(shared, *shared);
    return {};
  };
  if (!s) return writeStateFound(w, s, std::forward<Pick>(pick));
  if (base::Error err = s->View(encode)) {
    writeErr(w, 500, err.message());
    return true;
  }
  if (!found) return false;
  if (kept) {
    writeDataEncoded(w, 200, *kept);
    return true;
  }
  writeErr(w, 500, text->error().message());
  return true;
}

// The key a GET reply made from the state alone is kept under: its path
// and query, which with the state name everything such a reply depends on.
inline std::string keptReplyKey(const net::Request& r) { return "GET " + r.Path + "?" + r.RawQuery; }

namespace state_reply_detail {
// pick(st) as writeStateFoundKept takes it: a pointer to what pick returns
// by reference (nothing copied), else the value pick made.
template <class Pick>
auto picked(Pick& pick, const store::State& st) {
  if constexpr (std::is_lvalue_reference_v<decltype(pick(st))>) return &pick(st);
  else return std::optional<std::decay_t<decltype(pick(st))>>(pick(st));
}
}  // namespace state_reply_detail

// writeStateData for a GET reply made from the state alone (a list route):
// its text is kept under the request's path and query until the state
// changes, so reads between changes cost no encoding.
template <class Pick>
void writeStateDataKept(net::ResponseWriter& w, const net::Request& r, const store::Store* s, Pick&& pick) {
  (void)writeStateFoundKept(w, s, keptReplyKey(r),
                            [&](const store::State& st) { return state_reply_detail::picked(pick, st); });
}

// writeStateFound, kept as writeStateDataKept keeps its reply.
template <class Pick>
bool writeStateFoundKeptFor(net::ResponseWriter& w, const net::Request& r, const store::Store* s, Pick&& pick) {
  return writeStateFoundKept(w, s, keptReplyKey(r), std::forward<Pick>(pick));
}

// True when pick(state) holds under the read lock (false without a store).
template <class Pred>
bool holdsInState(const store::Store* s, Pred&& pred) {
  bool out = false;
  if (s) (void)s->View([&](const store::State& st) -> base::Error {
    out = pred(st);
    return {};
  });
  return out;
}

// Whether an app with exactly this id is stored; copies nothing.
inline bool appInState(const store::Store* s, std::string_view id) {
  return holdsInState(s, [&](const store::State& st) {
    for (const auto& a : st.Apps)
      if (a.ID == id) return true;
    return false;
  });
}

// The app's own members without its versions, which hold nearly all of an
// app's bytes: what a read needs to name the app to App Store Connect.
inline model::App appWithoutVersions(const model::App& a) {
  return json::CopyWithout(a, &model::App::Versions);
}

// appWithoutVersions of the app with exactly this id; std::nullopt when
// none is stored (or there is no store).
inline std::optional<model::App> appRecordInState(const store::Store* s, std::string_view id) {
  std::optional<model::App> out;
  if (s) (void)s->View([&](const store::State& st) -> base::Error {
    for (const auto& a : st.Apps)
      if (a.ID == id) {
        out = appWithoutVersions(a);
        break;
      }
    return {};
  });
  return out;
}

// The text of a failed change or save with the data folder's place taken
// out: a reply goes to whoever asked, and the folder's path says nothing
// they can act on ("write state.json.tmp: no space left on device (free
// some space on the disk of the data folder)").
inline std::string storeErrText(const store::Store* s, const base::Error& err) {
  return s ? withoutFolder(err.message(), s->Dir()) : err.message();
}

// Answers a failed change of the state (the callback's own error or the
// save's) with 500 and storeErrText.
inline void writeStoreErr(net::ResponseWriter& w, const store::Store* s, const base::Error& err) {
  writeErr(w, 500, storeErrText(s, err));
}

// Copies the first record of list for which match is true, under the read
// lock; std::nullopt when none matches or there is no store.
template <class T, class List, class Match>
std::optional<T> findInState(const store::Store* s, List store::State::*list, Match&& match) {
  std::optional<T> out;
  if (!s) return out;
  (void)s->View([&](const store::State& st) -> base::Error {
    for (const auto& v : st.*list)
      if (match(v)) {
        out = v;
        break;
      }
    return {};
  });
  return out;
}

// Answers 200 with the records of list that belong to the app, in stored
// order (an empty list when none does); kept as writeStateDataKept keeps
// its reply.
template <class List>
void writeAppRows(net::ResponseWriter& w, const net::Request& r, const store::Store* s, List store::State::*list,
                  std::string_view appID) {
  writeStateDataKept(w, r, s, [&](const store::State& st) {
    std::vector<typename List::value_type> out;
    for (const auto& v : st.*list)
      if (v.AppID == appID) out.push_back(v);
    return out;
  });
}

// Puts rec in place of the app's record of list, or appends it when the app
// has none yet (one record per app).
template <class T>
void putAppRecord(std::vector<T>& list, T rec) {
  for (auto& v : list)
    if (v.AppID == rec.AppID) {
      v = std::move(rec);
      return;
    }
  list.push_back(std::move(rec));
}

}  // namespace vellumar::engine
