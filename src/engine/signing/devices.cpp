// Test devices of the active team: the list with its remote refresh, one
// registration, bulk registration (a JSON list, pasted text or an uploaded
// CSV/TSV file), rename and enable/disable, delete, reset and the reset
// permission. Demo mode works on the stored list alone.
#include "apple/asc_resources.h"
#include "engine/signing/devices.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "apple/asc.h"
#include "apple/freesign.h"
#include "apple/portal.h"
#include "base/csv.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "base/worker_group.h"
#include "engine/core/envelope.h"
#include "engine/core/error_reasons.h"
#include "engine/core/remote_write.h"
#include "engine/signing/profile_types.h"
#include "engine/core/remote_time.h"
#include "engine/signing/signing_services.h"
#include "engine/core/state_reply.h"
#include "net/multipart.h"
#include "profile/service.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

// Window handed to refreshListCached under the key "devices". The handlers below that change the
// stored list invalidate the same key, so a change does not have to wait out these 60 seconds.
constexpr auto kDevicesFreshness = std::chrono::seconds(60);
// Limit given to the worker group in registerDevicesBulk for the back end calls of one batch.
constexpr size_t kBulkRegistrations = 4;
constexpr std::string_view kResetConfirmText = "confirm must be true; reset removes every device in the current team";

// Used for both kinds of duplicate in registerDevicesBulk, the one found before the back end is
// called and the one found while saving, so a client sees the same text for either.
constexpr std::string_view kAlreadyRegistered = "already registered";

std::string tooManyDeviceRows(size_t rows) {
  return fmt::format("too many devices: {} rows; one import takes at most {} (far above any team's device limit)",
                     rows, kDeviceImportMaxRows);
}

bool statusDisabled(std::string_view status) { return base::EqualFold(status, "DISABLED"); }

// Turns the fields any back end returned into one record, filling the gaps. With no name, platform
// or status it yields "Device", iOS, "ENABLED" and Enabled true.
model::Device remoteDevice(std::string id, std::string name, std::string rawUDID, std::string platform,
                           std::string status) {
  model::Device d;
  d.ID = std::move(id);
  // NormalizeUDID gives an empty string for text it does not accept. The raw text is kept then, so
  // a device with an unusual identifier still shows its identifier in the list.
  d.UDID = base::FirstNonEmpty({profile::NormalizeUDID(rawUDID), rawUDID});
  d.Name = base::FirstNonEmpty({name, "Device"});
  d.Platform = base::FirstNonEmpty({platform, model::kPlatformIOS});
  d.Status = base::FirstNonEmpty({status, "ENABLED"});
  // Read from the filled status, not from the argument, so a missing status counts as enabled. Any
  // text other than DISABLED, in whatever letter case, counts as enabled too.
  d.Enabled = !statusDisabled(d.Status);
  return d;
}

base::Result<std::string> newDeviceID() { return base::NewLocalID("device"); }

// A device registered here: remote id when there is one, else a local id.
base::Result<model::Device> registeredDevice(std::string_view remoteID, std::string name, std::string udid,
                                             std::string platform, std::string deviceModel, base::Time now) {
  model::Device d;
  // A back end can succeed without naming an id: the portal closure in resolveDeviceBackend
  // returns an empty string when its reply has neither id key. The record still needs an id for
  // the rename and delete routes.
  if (base::IsBlank(remoteID)) {
    auto id = newDeviceID();
    if (!id.ok()) return id.error();
    d.ID = *id;
  } else {
    d.ID = std::string(remoteID);
  }
  d.Name = std::move(name);
  d.UDID = std::move(udid);
  d.Platform = std::move(platform);
  d.Model = std::move(deviceModel);
  // Set here and not read from the back end. The next refresh replaces it with the status Apple
  // reports.
  d.Status = "ENABLED";
  d.Enabled = true;
  d.CreatedAt = now;
  return d;
}

struct deviceCreateBody {
  std::string Name, UDID, Platform, Model;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &deviceCreateBody::Name), json::Field("udid", &deviceCreateBody::UDID),
                      json::Field("platform", &deviceCreateBody::Platform),
                      json::Field("model", &deviceCreateBody::Model)};
  }
};
VELLUMAR_JSON_DECLARE(deviceCreateBody);
VELLUMAR_JSON_DEFINE(deviceCreateBody);

struct devicePairBody {
  std::string Name, UDID;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &devicePairBody::Name), json::Field("udid", &devicePairBody::UDID)};
  }
};
VELLUMAR_JSON_DECLARE(devicePairBody);
VELLUMAR_JSON_DEFINE(devicePairBody);

struct deviceBatchBody {
  std::vector<devicePairBody> Devices;
  static constexpr auto JsonFields() { return std::tuple{json::Field("devices", &deviceBatchBody::Devices)}; }
};
VELLUMAR_JSON_DECLARE(deviceBatchBody);
VELLUMAR_JSON_DEFINE(deviceBatchBody);

struct deviceImportBody {
  std::string Text;
  static constexpr auto JsonFields() { return std::tuple{json::Field("text", &deviceImportBody::Text)}; }
};
VELLUMAR_JSON_DECLARE(deviceImportBody);
VELLUMAR_JSON_DEFINE(deviceImportBody);

// Absent fields mean "leave as it is". An empty name or model is treated the same way, so this
// request cannot clear either of them.
struct deviceUpdateBody {
  std::string Name;
  // Optional because false is a real request here: it disables the device, while an absent value
  // leaves the state alone.
  std::optional<bool> Enabled;
  std::string Model;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &deviceUpdateBody::Name), json::Field("enabled", &deviceUpdateBody::Enabled),
                      json::Field("model", &deviceUpdateBody::Model)};
  }
};
VELLUMAR_JSON_DECLARE(deviceUpdateBody);
VELLUMAR_JSON_DEFINE(deviceUpdateBody);

struct deviceResetBody {
  // Starts false, so a body that leaves the field out is refused by handleDeviceReset.
  bool Confirm = false;
  static constexpr auto JsonFields() { return std::tuple{json::Field("confirm", &deviceResetBody::Confirm)}; }
};
VELLUMAR_JSON_DECLARE(deviceResetBody);
VELLUMAR_JSON_DEFINE(deviceResetBody);

// A list inside a reply object: JSON null when empty.
template <class T>
json::Value listOrNull(const std::vector<T>& list) {
  return list.empty() ? json::Value() : valueOf(list);
}

json::Value failuresValue(const std::vector<deviceFailure>& failed) {
  if (failed.empty()) return json::Value();
  json::Array out;
  for (const auto& f : failed) {
    json::Object o;
    // The normalised UDID for rows that passed the UDID check, otherwise the text as it was sent,
    // so the user can find the row again.
    o["udid"] = f.udid;
    o["error"] = f.error;
    // The stable reason beside the text, as the error envelope carries it.
    if (auto r = reasonOf(f.error); !r.reason.empty()) o["reason"] = r.reason;
    out.emplace_back(std::move(o));
  }
  return json::Value(std::move(out));
}

}  // namespace

// ---- pure helpers ----

std::string devicePlatform(std::string_view requested) {
  // Only two results are possible. Whatever does not normalise to macOS, an empty request
  // included, becomes iOS, so callers need no error path for the platform.
  return apple::NormalizeBuildPlatform(requested) == model::kPlatformMacOS ? std::string(model::kPlatformMacOS)
                                                                            : std::string(model::kPlatformIOS);
}

// The remote list decides which devices exist and in what order; the stored one only lends details
// Apple did not send. Stored A and B with remote B and C give B and C: A is dropped, and B keeps
// its stored creation time.
std::vector<model::Device> mergeRemoteDevices(const std::vector<model::Device>& stored,
                                              const std::vector<model::Device>& remote) {
  // The maps point into the stored vector, so it must stay unchanged until the merge ends.
  // syncDevicesRemote assigns the result over that vector only after this function has returned.
  std::map<std::string, const model::Device*> byID, byUDID;
  for (const auto& d : stored) {
    byID[d.ID] = &d;
    byUDID[base::ToUpper(d.UDID)] = &d;
  }
  std::vector<model::Device> out;
  out.reserve(remote.size());
  // Taken by value on purpose: the copy is completed from the stored record and then moved into
  // the result.
  for (model::Device d : remote) {
    const model::Device* match = nullptr;
    // The id is tried first. The UDID is the fallback for a record whose id differs, such as one
    // with a local id, which takes the remote id this way. Empty UDIDs are not looked up, or
    // unrelated devices without one would match each other.
    if (auto it = byID.find(d.ID); it != byID.end()) match = it->second;
    else if (!d.UDID.empty())
      if (auto u = byUDID.find(base::ToUpper(d.UDID)); u != byUDID.end()) match = u->second;
    if (match) {
      // For the model the remote value wins and the stored one only fills a gap.
      d.Model = base::FirstNonEmpty({d.Model, match->Model});
      // Here the stored value wins, the reverse of the model, so a device's creation time does not
      // move from one refresh to the next.
      if (!match->CreatedAt.IsZero()) d.CreatedAt = match->CreatedAt;
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Finds the UDID by its form and not by its column, so the columns may come in either order. The
// first field that normalises is the UDID and the first other non-empty field is the name: an
// empty field, "Lab phone", a valid UDID and "ios" give the name "Lab phone".
deviceRow detectDeviceRow(std::vector<std::string> fields) {
  deviceRow row;
  // Trimmed first, so a field of spaces counts as empty in the name search below.
  for (auto& f : fields) f = base::TrimSpaceCopy(f);
  if (fields.empty()) {
    row.skip = true;
    return row;
  }
  for (size_t i = 0; i < fields.size(); i++) {
    if (profile::NormalizeUDID(fields[i]).empty()) continue;
    // Kept as typed apart from the trimming; registerDevicesBulk normalises it again before use.
    row.udid = fields[i];
    for (size_t j = 0; j < fields.size(); j++)
      if (j != i && !fields[j].empty()) {
        row.name = fields[j];
        break;
      }
    if (row.name.empty()) row.name = kDefaultDeviceName;
    return row;
  }
  // Reached only when no field is a UDID, so a device whose name happens to contain "udid" is not
  // mistaken for a header. A row such as "Device Name,Device ID" is skipped.
  std::string joined = base::ToLower(base::Join(fields, " "));
  if (base::Contains(joined, "udid") || base::Contains(joined, "device id") || base::Contains(joined, "device name")) {
    row.skip = true;
    return row;
  }
  // Not a header and no valid UDID: the row is returned all the same, so that bulk registration
  // reports it as "invalid UDID" instead of losing it silently. "foo,bar" becomes name "foo" and
  // UDID "bar"; a lone "foo" is taken as the UDID.
  if (fields.size() == 1) {
    row.name = kDefaultDeviceName;
    row.udid = fields[0];
  } else {
    row.name = fields[0];
    row.udid = fields[1];
  }
  return row;
}

base::Result<std::vector<devicePair>> deviceRowsFromFile(std::string_view data) {
  // Text beyond the size limit is cut off before parsing. Line ends are unified so that both
  // styles of file reach the parser alike.
  std::string text = base::ReplaceAll(data.substr(0, kDeviceImportMaxFile), "\r\n", "\n");
  char sep = ',';
  // One separator serves the whole file: tab only if there is no comma anywhere and at least one
  // tab. A single comma in a tab-separated file therefore selects the comma.
  if (text.find(',') == std::string::npos && text.find('\t') != std::string::npos) sep = '\t';
  auto records = base::ReadCSV(text, sep);
  // A malformed file fails as a whole; no rows from before the error are returned.
  if (!records.ok()) return base::Errorf("parse csv: {}", records.error().message());
  std::vector<devicePair> rows;
  for (size_t i = 0; i < records->size(); i++) {
    const auto& rec = (*records)[i];
    deviceRow row = detectDeviceRow(rec);
    if (row.skip) continue;
    if (i == 0 && row.udid.empty() && !rec.empty() && base::Contains(base::ToLower(base::Join(rec, " ")), "name"))
      continue;
    rows.push_back({row.name, row.udid});
  }
  return rows;
}

// Unlike the file parser this one cannot fail: each line is split plainly, with no CSV quoting,
// and a line that makes no sense becomes a row that fails later by itself.
std::vector<devicePair> deviceRowsFromText(std::string_view text) {
  std::string normalised = base::ReplaceAll(text, "\r\n", "\n");
  std::vector<devicePair> rows;
  auto lines = base::Split(normalised, "\n");
  for (size_t i = 0; i < lines.size(); i++) {
    std::string line = base::TrimSpaceCopy(lines[i]);
    if (line.empty()) continue;
    // The separator is chosen for each line, so pasted text may mix comma and tab lines.
    auto fields = base::Split(line, line.find(',') != std::string::npos ? "," : "\t");
    deviceRow row = detectDeviceRow(fields);
    if (row.skip) continue;
    if (i == 0 && row.udid.empty() && base::Contains(base::ToLower(line), "name")) continue;
    rows.push_back({row.name, row.udid});
  }
  return rows;
}

// ---- back ends ----

base::Result<deviceBackend> resolveDeviceBackend(EngineContext& eng, const net::Request* r, bool bulk) {
  // Picks one back end in a fixed order: the free account's client, then App Store Connect, then
  // the portal. Callers get one function that returns the remote id, plus the prefix for its error
  // messages, and need not know which back end answers.
  deviceBackend b;
  auto acct = eng.activeAccountRecord();
  // Tested first and final: if the free client cannot be had, its error is returned and the other
  // back ends are not tried.
  if (acct && acct->Mode == model::kModeFree) {
    auto fc = eng.freeProvisionClient(r);
    if (!fc.ok()) return fc.err;
    std::string team = acct->TeamID;
    b.prefix = "免费个人账号注册设备失败：";
    // The client and the team are captured by value because the closure is called after this
    // function has returned; references to its locals would dangle. The unnamed last parameter is
    // the platform, which this back end does not take.
    b.add = [client = fc.client, team](const base::Context& ctx, const std::string& name, const std::string& udid,
                                      const std::string&) -> base::Result<std::string> {
      auto d = client->AddDevice(ctx, team, name, udid);
      if (!d.ok()) return d.error();
      return d->DeviceID;
    };
    return b;
  }
  auto asc = eng.ascClient();
  if (asc.ok()) {
    b.prefix = "App Store Connect 注册设备失败：";
    b.add = [client = asc.client](const base::Context& ctx, const std::string& name, const std::string& udid,
                                  const std::string& platform) -> base::Result<std::string> {
      auto res = client->RegisterDevice(ctx, name, udid, platform);
      if (!res.ok()) return res.error();
      return res->ID;
    };
    return b;
  }
  auto portal = eng.portalOrHybridClient(r);
  // When no back end is left, a bulk request reports the portal's error and a single registration
  // the App Store Connect one.
  if (!portal.ok()) return bulk ? portal.err : asc.err;
  b.prefix = "Developer Portal 注册设备失败：";
  b.add = [client = portal.client](const base::Context& ctx, const std::string& name, const std::string& udid,
                                   const std::string&) -> base::Result<std::string> {
    auto reply = client->AddDevice(ctx, name, udid);
    if (!reply.ok()) return reply.error();
    // The id may stand under either key. If both are missing the result is empty but still a
    // success, and registeredDevice then makes a local id.
    return base::FirstNonEmpty({anyString(*reply, "deviceId"), anyString(*reply, "id")});
  };
  return b;
}

// ---- refresh ----

base::Error syncDevicesRemote(EngineContext& eng, const base::Context& ctx) {
  // Follows the same order of back ends as resolveDeviceBackend. The whole remote list is
  // collected before the store is touched, so a failed fetch leaves the stored devices as they
  // were.
  auto acct = eng.activeAccountRecord();
  std::vector<model::Device> remote;
  if (acct && acct->Mode == model::kModeFree) {
    auto fc = eng.freeProvisionClient();
    if (!fc.ok()) return fc.err;
    auto list = fc.client->ListDevices(ctx, acct->TeamID);
    if (!list.ok()) return list.error();
    for (const auto& d : *list) remote.push_back(remoteDevice(d.DeviceID, d.Name, d.UDID, d.Platform, d.Status));
  } else if (auto asc = eng.ascClient(); asc.ok()) {
    auto list = asc.client->ListDevices(ctx);
    if (!list.ok()) return list.error();
    for (const auto& res : *list) {
      auto a = res.Attrs<apple::DeviceAttrs>();
      auto d = remoteDevice(res.ID, a.Name, a.UDID, a.Platform, a.Status);
      d.Model = a.Model;
      // Of the three sources only this one supplies a creation time here; for the others the merge
      // can only carry over a stored one.
      d.CreatedAt = parseRemoteTime(a.AddedDate);
      remote.push_back(std::move(d));
    }
  } else {
    auto portal = eng.portalOrHybridClient();
    // asc is still in scope from the condition above. Its error is returned rather than the
    // portal's, as for a single registration.
    if (!portal.ok()) return asc.err;
    auto list = portal.client->ListDevices(ctx);
    if (!list.ok()) return list.error();
    for (const auto& e : *list) {
      // The UDID and the id each have two possible keys in a portal entry, and the first non-empty
      // one is taken.
      std::string raw = base::FirstNonEmpty({anyString(e, "deviceNumber"), anyString(e, "udid")});
      auto d = remoteDevice(base::FirstNonEmpty({anyString(e, "deviceId"), anyString(e, "id")}), anyString(e, "name"), raw,
                            base::FirstNonEmpty({anyString(e, "devicePlatform"), anyString(e, "platform")}),
                            anyString(e, "status"));
      d.Model = anyString(e, "model");
      remote.push_back(std::move(d));
    }
  }
  return eng.Store->Mutate(store::Scope::Of(&store::State::Devices), [&](store::State& st) -> base::Error {
    // Merged with the list as it stands now, not as it was before the fetch. An empty remote list
    // empties the stored one.
    st.Devices = mergeRemoteDevices(st.Devices, remote);
    return {};
  });
}

// ---- bulk registration ----

DeviceHandlers::deviceBulkResult DeviceHandlers::registerDevicesBulk(const base::Context& ctx,
                                                                     const std::vector<devicePair>& pairs,
                                                                     std::string_view platformText,
                                                                     std::string_view deviceModel) {
  // Works in three stages: check the rows, register the good ones, save what was created. A
  // problem with one row goes to failed and the rest go on; err and saveErr stand for the whole
  // batch, and writeDeviceBulk then sends only that error.
  deviceBulkResult out;
  std::string platform = devicePlatform(platformText);
  std::set<std::string> known;
  (void)eng_.Store->View([&](const store::State& st) -> base::Error {
    for (const auto& d : st.Devices) known.insert(base::ToUpper(d.UDID));
    return {};
  });
  std::vector<devicePair> prepared;
  for (const auto& p : pairs) {
    if (auto msg = textTooLong("name", p.name); !msg.empty()) {
      // The UDID has not been checked at this point and may be of any length, so only its
      // beginning is echoed back.
      out.failed.push_back({p.udid.substr(0, kMaxTextChars), msg});
      continue;
    }
    std::string u = profile::NormalizeUDID(p.udid);
    if (u.empty()) {
      out.failed.push_back({p.udid, "invalid UDID"});
      continue;
    }
    // Inserting as it checks catches repeats within the batch as well as devices already stored.
    // With A stored and the rows A, B, B, only the first B goes on and the other two fail.
    if (!known.insert(base::ToUpper(u)).second) {
      out.failed.push_back({u, std::string(kAlreadyRegistered)});
      continue;
    }
    prepared.push_back({base::FirstNonEmpty({p.name, kDefaultDeviceName}), u});
  }
  if (prepared.empty()) return out;

  if (eng_.IsDemo()) {
    base::Time now = base::Time::Now();
    // No back end is called here. The rows share one creation time and get local ids.
    for (const auto& p : prepared) {
      auto d = registeredDevice("", p.name, p.udid, platform, std::string(deviceModel), now);
      if (!d.ok()) out.failed.push_back({p.udid, d.error().message()});
      else out.created.push_back(std::move(*d));
    }
  } else {
    auto backend = resolveDeviceBackend(eng_, nullptr, true);
    // Without a back end no row has been tried, so the batch ends with this one error and not with
    // a failure for each row.
    if (!backend.ok()) {
      out.err = backend.error();
      return out;
    }
    // One slot per prepared row, written only by its own task.
    struct devRegResult {
      std::optional<model::Device> device;
      deviceFailure failure;
    };
    // Sized once before any task starts and not resized afterwards, so tasks can write to
    // different elements without a lock. Reading by index later also keeps the input order,
    // whichever call finishes first.
    std::vector<devRegResult> slots(prepared.size());
    {
      base::WorkerGroup group(kBulkRegistrations, ctx);
      for (size_t i = 0; i < prepared.size(); i++) {
        // The index is captured by value because the loop goes on changing it while tasks run. A
        // failed call is stored in the slot and the task still returns no error, so one bad row is
        // not reported as a failure of the group.
        group.Go([&, i](const base::Context&) -> base::Error {
          const auto& p = prepared[i];
          auto id = backend->add(ctx, p.name, p.udid, platform);
          if (!id.ok()) {
            slots[i].failure = {p.udid, id.error().message()};
            return {};
          }
          auto d = registeredDevice(*id, p.name, p.udid, platform, std::string(deviceModel), base::Time::Now());
          if (!d.ok()) slots[i].failure = {p.udid, d.error().message()};
          else slots[i].device = std::move(*d);
          return {};
        });
      }
      (void)group.Wait();
    }
    // Runs after Wait, when the tasks no longer touch the slots. These failures follow the ones
    // from the row checks, so failed is not strictly in input order.
    for (auto& s : slots) {
      if (s.device) out.created.push_back(std::move(*s.device));
      else out.failed.push_back(std::move(s.failure));
    }
  }
  if (!out.created.empty()) {
    // Another registration of the same UDIDs may have landed since the
    // list was read: those count as already registered, as above.
    std::vector<char> late;
    base::Error saved = eng_.Store->Mutate(store::Scope::Of(&store::State::Devices), [&](store::State& st) -> base::Error {
      // Built anew from the current state inside the mutation, since the earlier set of known
      // UDIDs may be out of date after the back end calls.
      std::set<std::string> stored;
      for (const auto& d : st.Devices) stored.insert(base::ToUpper(d.UDID));
      late.assign(out.created.size(), 0);
      for (size_t i = 0; i < out.created.size(); ++i) {
        if (!stored.insert(base::ToUpper(out.created[i].UDID)).second) {
          late[i] = 1;
          continue;
        }
        // Copied, not moved, because the same records are needed below for the reply.
        st.Devices.push_back(out.created[i]);
      }
      return {};
    });
    if (saved && eng_.IsDemo()) {
      // A demo registration exists only in the state: nothing was made.
      out.saveErr = std::move(saved);
      return out;
    }
    // A live registration stands at Apple whatever the save does; the next
    // refresh brings it back in any case.
    std::vector<model::Device> kept;
    for (size_t i = 0; i < out.created.size(); ++i) {
      // If the save failed before the marks were set, late is empty; the size test covers that
      // case, and the devices are then reported as created.
      if (i < late.size() && late[i]) out.failed.push_back({out.created[i].UDID, std::string(kAlreadyRegistered)});
      else kept.push_back(std::move(out.created[i]));
    }
    out.created = std::move(kept);
  }
  return out;
}

// ---- routes ----

void DeviceHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/account/devices", this, &DeviceHandlers::handleDeviceList);
  t.route("POST /api/account/devices", this, &DeviceHandlers::handleDeviceCreate);
  t.route("POST /api/account/devices/batch", this, &DeviceHandlers::handleDeviceBatch);
  t.route("POST /api/account/devices/import", this, &DeviceHandlers::handleDeviceImport);
  t.route("POST /api/account/devices/reset", this, &DeviceHandlers::handleDeviceReset);
  t.route("POST /api/account/devices/reset-permission", this, &DeviceHandlers::handleDeviceResetPermission);
  t.route("PATCH /api/account/devices/{id}", this, &DeviceHandlers::handleDeviceUpdate);
  t.route("DELETE /api/account/devices/{id}", this, &DeviceHandlers::handleDeviceDelete);
}

void DeviceHandlers::handleDeviceList(net::ResponseWriter& w, net::Request& r) {
  if (!eng_.IsDemo()) {
    // On a false result this handler writes nothing more and ends the request.
    if (!eng_.refreshListCached(w, r, "devices", kDevicesFreshness, "Apple 设备列表同步失败：",
                           [this](const base::Context& ctx) { return syncDevicesRemote(eng_, ctx); }))
      return;
  }
  writeStateDataKept(w, r, eng_.Store, [](const store::State& st) -> const auto& { return st.Devices; });
}

// Checks the input, registers at the back end and only then stores the device, so a refusal by
// Apple leaves no record behind.
void DeviceHandlers::handleDeviceCreate(net::ResponseWriter& w, net::Request& r) {
  deviceCreateBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  for (auto [field, value] : {std::pair{"name", &body.Name}, std::pair{"model", &body.Model}})
    if (auto msg = textTooLong(field, *value); !msg.empty()) return writeErr(w, 400, msg);
  std::string udid = profile::NormalizeUDID(body.UDID);
  if (udid.empty()) return writeErr(w, 400, "invalid UDID");
  std::string platform = devicePlatform(body.Platform);
  std::string name = base::FirstNonEmpty({body.Name, kDefaultDeviceName});
  bool demo = eng_.IsDemo();
  auto duplicate = [&](auto& list) {
    return std::find_if(list.begin(), list.end(), [&](const model::Device& d) { return d.UDID == udid; });
  };
  std::string remoteID;
  if (demo) {
    // Only demo mode looks for a duplicate up front. In live mode the back end decides whether a
    // known UDID is accepted.
    if (findInState<model::Device>(eng_.Store, &store::State::Devices,
                                   [&](const model::Device& d) { return d.UDID == udid; }))
      return writeErr(w, 409, "device already registered: " + udid);
  } else {
    auto backend = resolveDeviceBackend(eng_, &r, false);
    if (!backend.ok()) return writeAppleErrWithLogs(w, "", backend.error(), {});
    auto id = backend->add(r.Ctx, name, udid, platform);
    if (!id.ok()) return writeAppleErrWithLogs(w, backend->prefix, id.error(), {});
    remoteID = *id;
  }
  auto device = registeredDevice(remoteID, name, udid, platform, body.Model, base::Time::Now());
  if (!device.ok()) return writeErr(w, 500, device.error().message());
  auto err = eng_.Store->Mutate(store::Scope::Of(&store::State::Devices), [&](store::State& st) -> base::Error {
    auto it = duplicate(st.Devices);
    // The search is repeated inside the mutation because another request may have added the UDID
    // since the check above. Demo mode refuses it with 409; in live mode the back end has just
    // accepted the device, so the new record replaces the old one.
    if (it == st.Devices.end()) st.Devices.push_back(*device);
    else if (demo) return refuse(409, "device already registered: " + udid);
    else *it = *device;
    return {};
  });
  if (err) return writeMutateErr(eng_, w, err, "device not found");
  eng_.syncCache.invalidate({"devices"});
  writeData(w, 200, *device);
}

// Shared end of the batch and import routes. Rows that failed do not make the request fail: with
// five rows and two bad ones the status is still 200, with three devices in created, two entries
// in failed and, for an import, total 5.
void DeviceHandlers::writeDeviceBulk(net::ResponseWriter& w, const deviceBulkResult& res, std::string_view prefix,
                                     std::optional<size_t> total) {
  if (res.err) return writeAppleErrWithLogs(w, prefix, res.err, {});
  if (res.saveErr) return writeErr(w, 500, res.saveErr.message());
  // Skipped when nothing was created, since the stored list has not changed then.
  if (!res.created.empty()) eng_.syncCache.invalidate({"devices"});
  json::Object o;
  o["created"] = listOrNull(res.created);
  o["failed"] = failuresValue(res.failed);
  if (total) o["total"] = json::Value(static_cast<int64_t>(*total));
  writeData(w, 200, json::Value(std::move(o)));
}

void DeviceHandlers::handleDeviceBatch(net::ResponseWriter& w, net::Request& r) {
  deviceBatchBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  // Checked before any row is looked at, so an oversized list is refused whole and not registered
  // in part.
  if (body.Devices.size() > kDeviceImportMaxRows) return writeErr(w, 400, tooManyDeviceRows(body.Devices.size()));
  std::vector<devicePair> pairs;
  for (const auto& d : body.Devices) pairs.push_back({d.Name, d.UDID});
  auto res = registerDevicesBulk(r.Ctx, pairs, model::kPlatformIOS, "");
  writeDeviceBulk(w, res, "Apple 批量注册设备失败：", std::nullopt);
}

// The uploaded file's first kDeviceImportMaxFile bytes; the rest of the
// form is read (so a malformed or oversized body fails) but not kept.
static base::Result<std::optional<std::string>> readDeviceImportFile(net::Request& r) {
  // Set before the multipart reader exists, so the limit covers everything read from the form.
  r.LimitBody(kDeviceImportMaxBody);
  auto boundary = net::MultipartBoundary(r.Header.Get("Content-Type"));
  if (!boundary.ok()) return boundary.error();
  net::MultipartReader reader(r, *boundary);
  std::optional<std::string> file;
  size_t values = 0;
  for (;;) {
    net::MultipartPart part;
    auto more = reader.NextPart(part);
    if (!more.ok()) return more.error();
    if (!*more) break;
    // Only the first "file" part that has a file name is taken. A second one falls through and
    // counts towards the limit for the other fields.
    if (part.FormName == "file" && !part.FileName.empty() && !file) {
      std::string data;
      if (auto err = reader.ReadPart(data, kDeviceImportMaxFile)) return err;
      file = std::move(data);
      continue;
    }
    std::string value;
    // One byte above the limit is allowed in so that an excess can be noticed: a value of exactly
    // kDeviceImportMaxFile bytes passes, one byte more fails the test below. The sum runs over all
    // such parts together.
    if (auto err = reader.ReadPart(value, kDeviceImportMaxFile + 1)) return err;
    values += value.size();
    if (values > kDeviceImportMaxFile) return base::Error::New("multipart: message too large");
  }
  // Empty optional when the form had no file, which the caller can tell apart from an uploaded
  // file without content.
  return file;
}

void DeviceHandlers::handleDeviceImport(net::ResponseWriter& w, net::Request& r) {
  std::vector<devicePair> rows;
  // The content type chooses the parser: a form must carry a file, anything else is read as JSON
  // with a text field. Both give the same rows, and from there on the two paths are one.
  if (base::HasPrefix(r.Header.Get("Content-Type"), "multipart/form-data")) {
    auto file = readDeviceImportFile(r);
    if (!file.ok()) return writeErr(w, 400, file.error().message());
    if (!*file) return writeErr(w, 400, "file field is required");
    auto parsed = deviceRowsFromFile(**file);
    if (!parsed.ok()) return writeErr(w, 400, parsed.error().message());
    rows = std::move(*parsed);
  } else {
    deviceImportBody body;
    if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
    rows = deviceRowsFromText(body.Text);
  }
  // Counts the rows left after headers and blank lines were dropped; the same number is sent back
  // as total.
  if (rows.size() > kDeviceImportMaxRows) return writeErr(w, 400, tooManyDeviceRows(rows.size()));
  auto res = registerDevicesBulk(r.Ctx, rows, model::kPlatformIOS, "");
  writeDeviceBulk(w, res, "Apple 批量导入设备失败：", rows.size());
}

// Apple is asked first and the record changed second, so if Apple refuses, the stored device stays
// as it was.
void DeviceHandlers::handleDeviceUpdate(net::ResponseWriter& w, net::Request& r) {
  deviceUpdateBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  for (auto [field, value] : {std::pair{"name", &body.Name}, std::pair{"model", &body.Model}})
    if (auto msg = textTooLong(field, *value); !msg.empty()) return writeErr(w, 400, msg);
  std::string id = r.PathValue("id");
  // Only a device of this account's list is changed at Apple.
  if (!findInState<model::Device>(eng_.Store, &store::State::Devices,
                                  [&](const model::Device& d) { return d.ID == id; }))
    return writeErr(w, 404, "device not found");
  // The model is not sent to Apple, so a request that changes only the model makes no remote call.
  if (!eng_.IsDemo() && (!body.Name.empty() || body.Enabled)) {
    // Only App Store Connect can rename or disable; on the other back ends
    // the change stays local until the next refresh.
    if (auto asc = eng_.ascClient(); asc.ok()) {
      // Empty when the request does not mention the state, as for a plain rename; the name may
      // likewise be empty when only the state changes.
      std::string status = body.Enabled ? (*body.Enabled ? "ENABLED" : "DISABLED") : "";
      auto res = asc.client->UpdateDevice(r.Ctx, id, body.Name, status);
      if (!res.ok()) return writeAppleErrWithLogs(w, "App Store Connect 更新设备失败：", res.error(), {});
    }
  }
  model::Device changed;
  auto err = eng_.Store->Mutate(store::Scope::Of(&store::State::Devices), [&](store::State& st) -> base::Error {
    bool found = false;
    for (auto& d : st.Devices) {
      if (d.ID != id) continue;
      found = true;
      if (!body.Name.empty()) d.Name = body.Name;
      if (!body.Model.empty()) d.Model = body.Model;
      if (body.Enabled) model::SetDeviceEnabled(d, *body.Enabled);
      changed = d;
    }
    // The device may have been removed between the first check and this mutation, so a miss here
    // is still answered as not found.
    return found ? base::Error() : errNotFound;
  });
  if (err) return writeMutateErr(eng_, w, err, "device not found");
  eng_.syncCache.invalidate({"devices", "profiles"});
  writeData(w, 200, changed);
}

void DeviceHandlers::handleDeviceDelete(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  // Only a device of this account's list is disabled or deleted at Apple.
  if (!findInState<model::Device>(eng_.Store, &store::State::Devices,
                                  [&](const model::Device& d) { return d.ID == id; }))
    return writeErr(w, 404, "device not found");
  // A device registered here while no Apple back end answered: Apple never
  // knew it, so only the record goes.
  if (!eng_.IsDemo() && !isLocalDeviceID(id)) {
    auto acct = eng_.activeAccountRecord();
    // Reached only for devices with a remote id; a free account can still delete a record that has
    // a local one.
    if (acct && acct->Mode == model::kModeFree) return writeErr(w, 403, "免费个人账号不支持删除远端测试设备");
    auto asc = eng_.ascClient();
    if (asc.ok()) {
      // App Store Connect keeps devices; disabling is its deletion.
      auto res = asc.client->UpdateDevice(r.Ctx, id, "", "DISABLED");
      if (!res.ok()) return writeAppleErrWithLogs(w, "App Store Connect 停用设备失败：", res.error(), {});
    } else {
      auto portal = eng_.portalOrHybridClient(&r);
      // Neither back end is available, and the App Store Connect error is the one reported, as in
      // the single registration.
      if (!portal.ok()) return writeAppleErrWithLogs(w, "", asc.err, {});
      if (auto e = portal.client->DeleteDevice(r.Ctx, id))
        return writeAppleErrWithLogs(w, "Developer Portal 删除设备失败：", e, {});
    }
  }
  auto err = eng_.Store->Mutate(store::Scope::Of(&store::State::Devices), [&](store::State& st) -> base::Error {
    auto before = st.Devices.size();
    std::erase_if(st.Devices, [&](const model::Device& d) { return d.ID == id; });
    // An unchanged size means another request removed the record in the meantime, and that is
    // reported as not found.
    return st.Devices.size() == before ? errNotFound : base::Error();
  });
  if (err) return writeMutateErr(eng_, w, err, "device not found");
  eng_.syncCache.invalidate({"devices", "profiles"});
  json::Object o;
  o["deleted"] = id;
  writeData(w, 200, json::Value(std::move(o)));
}

void DeviceHandlers::handleDeviceReset(net::ResponseWriter& w, net::Request& r) {
  deviceResetBody body;
  // A body that cannot be decoded counts as not confirmed, so it gets the same 400 text as a
  // missing confirm and nothing is cleared.
  if (decodeJSON(r, body)) body.Confirm = false;
  if (!body.Confirm) return writeErr(w, 400, kResetConfirmText);
  if (auto err = eng_.Store->Mutate(store::Scope::Of(&store::State::Devices), [](store::State& st) -> base::Error {
        // Clears the stored list only; no back end is called. In live mode a later refresh fills
        // it again with whatever Apple still lists.
        st.Devices.clear();
        return {};
      }))
    return writeErr(w, 500, err.message());
  eng_.syncCache.invalidate({"devices"});
  json::Object o;
  o["reset"] = true;
  writeData(w, 200, json::Value(std::move(o)));
}

void DeviceHandlers::handleDeviceResetPermission(net::ResponseWriter& w, net::Request&) {
  base::Time now = base::Time::Now();
  // Called without the devices scope because it writes to the settings and leaves the device list
  // alone.
  if (auto err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
        // Stored as text built from whole seconds, which drops any fraction. The reply formats the
        // unrounded time, so the two strings need not be identical.
        st.Settings.Network[std::string(model::kNetworkDeviceResetPermission)] =
            base::Time::Unix(now.UnixSeconds()).Format();
        return {};
      }))
    return writeErr(w, 500, err.message());
  json::Object o;
  o["granted"] = true;
  o["at"] = now.Format();
  writeData(w, 200, json::Value(std::move(o)));
}

}  // namespace vellumar::engine
