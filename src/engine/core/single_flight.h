// A remote object made at most once per key across requests: under the
// key's section of a keyedLocks, find() (-> Result<std::optional<T>>) looks
// for it and create() (-> Result<T>) makes it only when nothing was found,
// so a second caller waits for the first and then finds what it made.
// created (when given) tells whether this call made it.
//
// The section is held for find and create only; callers hold no other
// section of the same keyedLocks under the same key (sections do not nest).
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "engine/core/keyed_locks.h"

namespace vellumar::engine {

template <class T, class Find, class Create>
base::Result<T> findOrCreateOnce(keyedLocks& locks, const base::Context& ctx, std::string_view key, Find&& find,
                                 Create&& create, bool* created = nullptr) {
  auto held = locks.acquire(ctx, key);
  if (!held.ok()) return held.error();
  base::Result<std::optional<T>> found = find();
  if (!found.ok()) return found.error();
  if (*found) return std::move(**found);
  base::Result<T> made = create();
  if (made.ok() && created) *created = true;
  return made;
}

}  // namespace vellumar::engine
