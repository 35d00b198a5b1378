// The refresh of a per-app record that App Store Connect keeps (price,
// availability): read under the app's keyed section, so that a reading
// taken while a change patches is not stored after the change; the record
// read then replaces the stored one whole.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apple/asc.h"
#include "engine/core/context.h"
#include "engine/core/state_reply.h"
#include "store/store.h"

namespace vellumar::engine {

// read(client, remote app id) -> Result<optional<T>>: the record, or none
// when App Store Connect has none (nothing then changes). An app that is
// not stored ends the refresh with success.
template <class T, class Read>
base::Error refreshAppRecord(EngineContext& s, const base::Context& ctx, const std::string& appID,
                             const std::string& key, std::vector<T> store::State::*list, Read read) {
  auto app = appRecordInState(s.Store, appID);
  if (!app) return {};
  auto held = s.writeLocks.acquire(ctx, key);
  if (!held.ok()) return held.error();
  auto api = s.ascClient();
  if (!api.ok()) return api.err;
  auto remoteID = s.resolveRemoteAppID(ctx, *api.client, *app);
  if (!remoteID.ok()) return remoteID.error();
  base::Result<std::optional<T>> rec = read(*api.client, *remoteID);
  if (!rec.ok()) return rec.error();
  if (!*rec) return {};
  return s.Store->Mutate([&](store::State& st) -> base::Error {
    putAppRecord(st.*list, std::move(**rec));
    return {};
  });
}

}  // namespace vellumar::engine
