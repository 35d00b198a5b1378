// The App Review information of a version: contact, demo account, notes
// and attached files. The engine keeps its copy in the version record
// (review_info, the notes mirrored in review_detail); the demo-account
// password is a secret member that the store keeps in its review_secrets
// side map, so it appears in no reply and in no record's JSON.
#include "engine/apps/review_details.h"

#include <algorithm>

#include <fmt/format.h>

#include "apple/asc.h"
#include "apple/asc_resources.h"
#include "apple/asc_writes.h"
#include "base/file.h"
#include "base/strings.h"
#include "engine/apps/image_upload.h"
#include "engine/apps/listing_files.h"
#include "engine/apps/media_sets.h"
#include "engine/apps/version_remote.h"
#include "engine/core/envelope.h"
#include "engine/core/remote_write.h"
#include "engine/core/context.h"
#include "engine/core/state_reply.h"
#include "engine/core/text_limits.h"
#include "model/ids.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

// The detail as answered: the record without its password, plus whether
// one is set.
json::Value reviewDetailReply(const model::ReviewDetailInfo& info) {
  json::Value v = valueOf(info);
  if (auto* o = v.asObject()) (*o)["demo_account_password_set"] = !info.DemoAccountPassword.empty();
  return v;
}

// What the version holds now; the notes of review_detail fill in for a
// record without its own.
model::ReviewDetailInfo storedReviewInfo(const model::Version& ver) {
  model::ReviewDetailInfo info;
  if (ver.ReviewInfo) info = *ver.ReviewInfo;
  if (info.Notes.empty()) info.Notes = ver.ReviewDetail;
  return info;
}

struct reviewField {
  const char* key;
  const char* alias;
  const char* ascName;
  std::string model::ReviewDetailInfo::* text;  // null for the flag
};

// Each field under either of its keys, the first key first; the password
// has no member of the record's JSON and is handled beside these.
const reviewField kReviewFields[] = {
    {"contact_first_name", "contactFirstName", "contactFirstName", &model::ReviewDetailInfo::ContactFirstName},
    {"contact_last_name", "contactLastName", "contactLastName", &model::ReviewDetailInfo::ContactLastName},
    {"contact_phone", "contactPhone", "contactPhone", &model::ReviewDetailInfo::ContactPhone},
    {"contact_email", "contactEmail", "contactEmail", &model::ReviewDetailInfo::ContactEmail},
    {"demo_account_name", "demoAccountName", "demoAccountName", &model::ReviewDetailInfo::DemoAccountName},
    {"demo_account_password", "demoAccountPassword", "demoAccountPassword",
     &model::ReviewDetailInfo::DemoAccountPassword},
    {"demo_account_required", "demoAccountRequired", "demoAccountRequired", nullptr},
    {"notes", "review_detail", "notes", &model::ReviewDetailInfo::Notes},
};

// The first of the two keys whose value has the wanted type.
const json::Value* pick(const json::Object& body, const reviewField& f, bool wantText) {
  for (const char* key : {f.key, f.alias}) {
    auto it = body.find(key);
    if (it == body.end()) continue;
    if (wantText ? it->second.isString() : it->second.isBool()) return &it->second;
  }
  return nullptr;
}

// The refusal of the first text of the body over its cap (the notes are a
// long text), or empty.
std::string reviewFieldsTooLong(const json::Object& body) {
  for (const auto& f : kReviewFields) {
    if (!f.text) continue;
    const auto* v = pick(body, f, true);
    if (!v) continue;
    bool notes = f.text == &model::ReviewDetailInfo::Notes;
    if (auto bad = firstTextTooLong({{f.key, base::TrimSpace(*v->asString()), notes}}); !bad.empty()) return bad;
  }
  return {};
}

// Applies the body to info; the same fields under App Store Connect names.
json::Object applyReviewFields(const json::Object& body, model::ReviewDetailInfo& info) {
  json::Object attrs;
  for (const auto& f : kReviewFields) {
    if (!f.text) {
      if (const auto* v = pick(body, f, false)) {
        info.DemoAccountRequired = *v->asBool();
        attrs[f.ascName] = *v->asBool();
      }
      continue;
    }
    if (const auto* v = pick(body, f, true)) {
      std::string text(base::TrimSpace(*v->asString()));
      info.*(f.text) = text;
      attrs[f.ascName] = std::move(text);
    }
  }
  return attrs;
}

// The live read: what App Store Connect holds replaces the stored values;
// failures leave what was read so far.
void readRemoteReviewDetail(EngineContext& s, const base::Context& ctx, const model::App& app,
                            const model::Version& ver, model::ReviewDetailInfo& info) {
  auto rv = remoteVersion(s, ctx, false, app, ver);
  if (!rv.ok()) return;
  auto detail = rv->api->GetAppStoreVersionReviewDetail(ctx, rv->version.ID);
  if (!detail.ok() || detail->ID.empty()) return;
  reviewInfoFromRemote(*detail, info);
  if (std::string notes = detail->Attrs<apple::ReviewDetailAttrs>().Notes; !base::IsBlank(notes)) info.Notes = notes;
  auto atts = rv->api->ListReviewAttachments(ctx, detail->ID);
  if (!atts.ok()) return;
  info.Attachments.clear();
  for (const auto& a : *atts) {
    model::ReviewAttachment rec;
    rec.ID = a.ID;
    auto attrs = a.Attrs<apple::ReviewAttachmentAttrs>();
    rec.FileName = attrs.FileName;
    rec.Size = attrs.FileSize;
    rec.State = std::string(model::kAssetStateComplete);
    info.Attachments.push_back(std::move(rec));
  }
}

// The stored version of this id, or null.
model::Version* versionIn(store::State& st, const std::string& id) {
  auto p = findVersionPos(st, id);
  return p.found() ? &st.Apps[p.app].Versions[p.ver] : nullptr;
}

std::string attachmentPath(const std::string& id) {
  return "/v1/appStoreReviewAttachments/" + base::PathEscape(id);
}

// The attachment holds this file: committed under the same name, with its
// checksum (or, without one, its size).
bool attachmentOfFile(const apple::ASCResource& a, std::string_view name, int64_t size, std::string_view md5) {
  return mediaItemComplete(a) && a.Attrs<apple::ReviewAttachmentAttrs>().FileName == name &&
         mediaItemIsFile(a, md5, name, size);
}

// A reservation of this file that never got its bytes, or failed.
bool staleAttachmentOf(const apple::ASCResource& a, std::string_view name, int64_t size) {
  if (mediaItemComplete(a)) return false;
  auto attrs = a.Attrs<apple::ReviewAttachmentAttrs>();
  return attrs.FileName == name && attrs.FileSize == size;
}

base::Error deleteAttachment(remoteWrite& kit, const std::string& id) {
  return kit.change(apple::writes::DeleteReviewAttachment(id),
                    [&]() -> base::Result<bool> { return !TRY(kit.exists(attachmentPath(id))); }, {404});
}

// Attaches the file to the detail at App Store Connect once, whatever an
// earlier attempt left: the same file already committed there is adopted;
// a reservation of it awaiting its bytes (or failed) is deleted before the
// file goes up again; then the reservation, the bytes and the commit, each
// settled by a fresh read when its reply is lost. What is left of a
// reservation whose bytes or commit failed is deleted at once. The
// attachment's id.
base::Result<std::string> attachReviewFile(remoteWrite& kit, const std::string& detailID, const std::string& name,
                                           const apple::UploadSource& file, const std::string& md5) {
  const int64_t size = file.Size();
  bool adopted = false;
  // Keyed by what tells a reservation apart before its commit (the name and
  // the size): the lookup below deletes every such reservation it sees as
  // stale, and another attempt's upload of other bytes under the same name
  // and size, still awaiting its bytes, must not be among them.
  auto reserved = kit.createOnce(
      fmt::format("asc_review_attachment:{}:{}:{}", detailID, size, name),
      [&]() -> base::Result<std::optional<apple::ASCResource>> {
        auto atts = TRY(kit.asc().ListReviewAttachments(kit.ctx(), detailID));
        for (const auto& a : atts)
          if (attachmentOfFile(a, name, size, md5)) {
            adopted = true;
            return std::optional(a);
          }
        for (const auto& a : atts)
          if (staleAttachmentOf(a, name, size)) TRY(deleteAttachment(kit, a.ID));
        return std::optional<apple::ASCResource>();
      },
      apple::writes::ReserveReviewAttachment(detailID, name, size));
  if (!reserved.ok()) return reserved.error();
  if (adopted) return reserved->ID;
  const std::string id = reserved->ID;
  auto drop = [&](base::Error err) -> base::Error {
    remoteWrite cleanup = kit.worker(base::Context::Background());
    (void)deleteAttachment(cleanup, id);
    return err;
  };
  auto ops = apple::UploadOperationsOf(*reserved);
  if (id.empty() || ops.empty()) return drop(base::Errorf("asc: appStoreReviewAttachments response missing uploadOperations"));
  base::Error err = kit.changeVia(
      [&]() -> base::Error { return kit.asc().uploadAssetChunks(kit.ctx(), ops, file, "review attachment").error(); },
      nullptr);
  if (!err)
    err = kit.change(apple::writes::CommitReviewAttachment(id, md5), [&]() -> base::Result<bool> {
      auto got = TRY(kit.read(attachmentPath(id)));
      return got && attachmentOfFile(*got, name, size, md5);
    });
  if (err) return drop(err);
  kit.did(fmt::format("uploaded review attachment {} ({})", id, name));
  return id;
}

}  // namespace

void ReviewDetailHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/account/versions/{id}/review-detail", this, &ReviewDetailHandlers::handleVersionReviewDetailGet);
  t.route("POST /api/account/versions/{id}/review-detail", this,
          &ReviewDetailHandlers::handleVersionReviewDetailUpsert);
  t.route("POST /api/account/versions/{id}/review-attachments", this,
          &ReviewDetailHandlers::handleVersionReviewAttachmentUpload);
}

void ReviewDetailHandlers::handleVersionReviewDetailGet(net::ResponseWriter& w, net::Request& r) {
  // Only what the reply and the remote read need leaves the store.
  std::string id = r.PathValue("id");
  const bool demo = eng_.IsDemo();
  std::optional<model::ReviewDetailInfo> info;
  model::App app;
  model::Version ver;
  (void)eng_.Store->View([&](const store::State& st) -> base::Error {
    auto pos = findVersionPos(st, id);
    if (!pos.found()) return {};
    const auto& stored = st.Apps[pos.app].Versions[pos.ver];
    info = storedReviewInfo(stored);
    if (!demo) {
      app = appWithoutVersions(st.Apps[pos.app]);
      ver = stored;
    }
    return {};
  });
  if (!info) return writeErr(w, 404, "version not found");
  if (!demo) readRemoteReviewDetail(eng_, r.Ctx, app, ver, *info);
  writeData(w, 200, reviewDetailReply(*info));
}

void ReviewDetailHandlers::handleVersionReviewDetailUpsert(net::ResponseWriter& w, net::Request& r) {
  json::Value body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  const json::Object* fields = body.asObject();
  if (!fields) return writeErr(w, 400, "review detail body must be a JSON object");
  if (auto bad = reviewFieldsTooLong(*fields); !bad.empty()) return writeErr(w, 400, bad);
  std::string versionID = r.PathValue("id");
  auto held = copyVersionAt(eng_.Store, versionID);
  if (!held) return writeErr(w, 404, "version not found");
  const auto& app = held->app;
  const auto& ver = held->ver;
  model::ReviewDetailInfo info = storedReviewInfo(ver);
  json::Object attrs = applyReviewFields(*fields, info);
  if (attrs.empty()) return writeErr(w, 400, "at least one review detail field is required");

  remoteWrite kit(eng_, w, r, "App Store Connect 更新审核信息失败：");
  if (!eng_.IsDemo()) {
    apple::ASCResource remote;
    if (!liveVersion(eng_, kit, w, app, ver, remote)) return;
    // Only the fields the request names are sent; the record then takes
    // what App Store Connect holds (a colleague's edit of another stays).
    auto detail = upsertRemoteReviewDetail(kit.ctx(), kit.writer(), remote.ID, attrs);
    if (!detail.ok()) return kit.fail(detail.error());
    if (!base::IsBlank(detail->ID)) {
      model::ReviewDetailInfo fresh = info;
      reviewInfoFromRemote(*detail, fresh);
      if (fresh.DemoAccountPassword.empty()) fresh.DemoAccountPassword = info.DemoAccountPassword;
      fresh.Notes = detail->Attrs<apple::ReviewDetailAttrs>().Notes;
      info = std::move(fresh);
    }
  }
  if (info.ID.empty()) {
    auto id = model::NewID(model::kPrefixReviewDetail);
    if (!id.ok()) return writeErr(w, 500, id.error().message());
    info.ID = *id;
  }
  if (!kit.store(
          [&](store::State& st) -> base::Error {
            model::Version* v = versionIn(st, versionID);
            if (!v) return errNotFound;
            v->ReviewInfo = info;
            v->ReviewDetail = info.Notes;
            return {};
          },
          "version not found", ""))
    return;
  kit.invalidate({"versions:" + app.ID});
  writeData(w, 200, reviewDetailReply(info));
}

void ReviewDetailHandlers::handleVersionReviewAttachmentUpload(net::ResponseWriter& w, net::Request& r) {
  // Spooled beside where the copy is kept, so a held upload costs disk,
  // not memory, and the copy is a rename.
  std::string dir = reviewAttachmentsDir(eng_.Store->Dir());
  auto upload = readImageUploadFieldToFile(r, dir);
  if (!upload.ok() && base::Is(upload.error(), errUploadSpool)) return writeStoreErr(w, eng_.Store, upload.error());
  if (!upload.ok()) return writeErr(w, 400, upload.error().message());
  std::string versionID = r.PathValue("id");
  auto held = copyVersionAt(eng_.Store, versionID);
  if (!held) return writeErr(w, 404, "version not found");
  const auto& app = held->app;
  const auto& ver = held->ver;
  auto localID = model::NewID(model::kPrefixReviewAttachment);
  if (!localID.ok()) return writeErr(w, 500, localID.error().message());
  std::string attID = *localID;
  std::string detailID = ver.ReviewInfo ? ver.ReviewInfo->ID : "";

  remoteWrite kit(eng_, w, r, "App Store Connect 创建审核详情失败：");
  if (!eng_.IsDemo()) {
    apple::ASCResource remote;
    if (!liveVersion(eng_, kit, w, app, ver, remote)) return;
    const apple::ASC& api = kit.asc();
    // An attachment needs a detail to hang on: the version's own, else one
    // made (once) for it.
    auto detail = kit.writer().createOnce(
        kit.ctx(), "asc_review_detail:" + remote.ID,
        [&] { return readRemoteResource(kit.ctx(), api, remoteVersionPath(remote.ID) + "/appStoreReviewDetail"); },
        apple::writes::CreateReviewDetail(
            remote.ID, json::Object{{"notes", base::IsBlank(ver.ReviewDetail) ? std::string("Review attachment")
                                                                               : ver.ReviewDetail}}));
    if (!detail.ok()) return kit.fail(detail.error());
    detailID = detail->ID;
    // Stored before the upload, which may fail: the detail is there now.
    bool storedDetail = ver.ReviewInfo && ver.ReviewInfo->ID == detailID;
    if (!storedDetail && !kit.store(
                             [&](store::State& st) -> base::Error {
                               model::Version* v = versionIn(st, versionID);
                               if (!v) return errNotFound;
                               if (!v->ReviewInfo) {
                                 v->ReviewInfo.emplace();
                                 reviewInfoFromRemote(*detail, *v->ReviewInfo);
                                 v->ReviewInfo->Notes = detail->Attrs<apple::ReviewDetailAttrs>().Notes;
                                 v->ReviewDetail = v->ReviewInfo->Notes;
                               }
                               v->ReviewInfo->ID = detailID;
                               return {};
                             },
                             "version not found", "created the App Review detail"))
      return;
    auto source = apple::UploadSource::File(upload->form.path);
    if (!source.ok()) return writeStoreErr(w, eng_.Store, source.error());
    auto md5 = source->MD5Hex();
    if (!md5.ok()) return writeStoreErr(w, eng_.Store, md5.error());
    auto attached = attachReviewFile(kit, detailID, upload->name, *source, *md5);
    if (!attached.ok()) return kit.fail(attached.error(), "App Store Connect 上传审核附件失败：");
    if (!base::IsBlank(*attached)) attID = *attached;
  }
  // The local copy is a convenience: a failure to keep it is not reported,
  // and an id unfit to name a file keeps none.
  std::string copyPath;
  if (safeFileStem(attID)) {
    copyPath = base::JoinPath(dir, attID + "_" + safeStoredFileName(upload->name));
    if (upload->form.keepAs(copyPath)) copyPath.clear();
  }

  model::ReviewAttachment att;
  att.ID = attID;
  att.FileName = upload->name;
  att.Size = upload->form.size;
  att.State = std::string(model::kAssetStateComplete);
  att.CreatedAt = base::Time::Now().UTC();
  std::optional<model::ReviewDetailInfo> changed;
  const bool stored = kit.store(
      [&](store::State& st) -> base::Error {
        model::Version* v = versionIn(st, versionID);
        if (!v) return errNotFound;
        if (!v->ReviewInfo) {
          v->ReviewInfo.emplace();
          v->ReviewInfo->Notes = v->ReviewDetail;
        }
        if (!detailID.empty()) v->ReviewInfo->ID = detailID;
        // Upserted by id: a retry that adopted the file App Store Connect
        // already held finds its record in place.
        auto& atts = v->ReviewInfo->Attachments;
        auto same = std::find_if(atts.begin(), atts.end(), [&](const model::ReviewAttachment& a) { return a.ID == att.ID; });
        if (same != atts.end()) *same = att;
        else atts.push_back(att);
        changed = *v->ReviewInfo;
        return {};
      },
      "version not found");
  if (!stored) {
    if (!copyPath.empty()) (void)base::RemoveFile(copyPath);
    return;
  }
  kit.invalidate({"versions:" + app.ID});
  json::Object o;
  o["attachment"] = valueOf(att);
  o["review_info"] = changed ? reviewDetailReply(*changed) : json::Value();
  writeData(w, 200, json::Value(std::move(o)));
}

}  // namespace vellumar::engine
