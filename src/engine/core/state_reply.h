// Replies read straight from the live state: the handler picks what it
// answers under the store's shared lock, that alone is encoded there, and
// the text is written once the lock is released. A read thus costs the
// records it answers, never a copy of the whole state, and a client that
// reads slowly holds only its own reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/envelope.h"
#include "json/record.h"
#include "net/http.h"
#include "store/state.h"
#include "store/store.h"

namespace vellumar::engine {

// Answers 200 with pick(state) as "data"; pick runs under the read lock,
// must only read and may return a reference into the state. Without a
// store, pick sees an empty state.
template <class Pick>
void writeStateData(net::ResponseWriter& w, const store::Store* s, Pick&& pick) {
  std::optional<base::Result<std::string>> text;
  auto encode = [&](const store::State& st) -> base::Error {
    text.emplace(json::Marshal(pick(st)));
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
// order (an empty list when none does).
template <class List>
void writeAppRows(net::ResponseWriter& w, const store::Store* s, List store::State::*list, std::string_view appID) {
  writeStateData(w, s, [&](const store::State& st) {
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
