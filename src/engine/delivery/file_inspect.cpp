// Inspection of stored files (through the engine's inspection cache), the
// file panel's combined description and the export of a PKCS#12 file's key.
#include "engine/delivery/file_inspect.h"

#include <algorithm>

#include "base/file.h"
#include "base/strings.h"
#include "certutil/certutil.h"
#include "engine/core/envelope.h"
#include "engine/delivery/delivery_services.h"
#include "json/value.h"

namespace vellumar::engine {

void FileInspectHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/files/{id}/inspect", this, &FileInspectHandlers::handleFileInspect);
  t.route("GET /api/files/{id}/info", this, &FileInspectHandlers::handleFileInfo);
  t.route("POST /api/files/{id}/export-key", this, &FileInspectHandlers::handleFileExportKey);
}

// Only successful results reach the cache. A failure returns before the store step, so a wrong
// password or a missing file is tried afresh on the next call.
base::Result<std::shared_ptr<const inspect::Result>> inspectRecord(EngineContext& eng, const model::FileRecord& rec,
    std::string_view password) {
  // Without a key the file is still inspected, but the cache is neither read nor filled.
  auto key = inspectCacheKey(rec.Path, password);
  if (key)
    if (auto hit = eng.inspections.get(*key)) return hit;
  auto res = inspect::InspectFile(rec.Name, rec.Path, password);
  if (!res.ok()) return res.error();
  auto shared = std::make_shared<const inspect::Result>(std::move(res).value());
  if (key) eng.inspections.set(*key, shared);
  return shared;
}

void FileInspectHandlers::handleFileInspect(net::ResponseWriter& w, net::Request& r) {
  auto f = fileByID(eng_, r.PathValue("id"));
  if (!f) return writeErr(w, 404, "file not found");
  auto res = inspectRecord(eng_, *f, r.QueryValue("password"));
  // The record exists at this point, so a missing payload is the server's fault and answers 500;
  // other failures, such as a wrong password, answer 400.
  if (!res.ok()) return writeErr(w, base::Is(res.error(), base::ErrNotExist) ? 500 : 400, res.error().message());
  writeData(w, 200, **res);
}

void FileInspectHandlers::handleFileInfo(net::ResponseWriter& w, net::Request& r) {
  auto f = fileByID(eng_, r.PathValue("id"));
  if (!f) return writeErr(w, 404, "file not found");
  std::string password = r.QueryValue("password");
  auto res = inspectRecord(eng_, *f, password);
  json::Object o;
  o["file"] = valueOf(*f);
  if (!res.ok()) {
    // Tested before the p12 case, so that a p12 whose payload is gone is reported as missing and
    // not as locked.
    if (base::Is(res.error(), base::ErrNotExist)) return writeErr(w, 500, res.error().message());
    // A p12 asked for without a password gets a 200 with "locked", so that the panel can prompt
    // for one. Once a password was sent, or for another kind of file, the failure is a 400.
    if (f->Kind != "p12" || !password.empty()) return writeErr(w, 400, res.error().message());
    o["locked"] = json::Value(true);
    o["message"] = json::Value("该 p12 文件受密码保护，请输入证书密码后重新解析。");
    return writeData(w, 200, json::Value(std::move(o)));
  }
  o["inspection"] = valueOf(**res);
  // The raw pointer is only borrowed; res keeps the inspection alive during the call.
  if (f->Kind == "ipa") o["install_options"] = buildInstallOptions(eng_, r, res->get(), *f);
  writeData(w, 200, json::Value(std::move(o)));
}

void FileInspectHandlers::handleFileExportKey(net::ResponseWriter& w, net::Request& r) {
  auto f = fileByID(eng_, r.PathValue("id"));
  if (!f) return writeErr(w, 404, "file not found");
  if (f->Kind != "p12") return writeErr(w, 400, "PEM export requires a .p12 file");
  auto text = readFirstJSONValue(r);
  if (!text.ok()) return writeErr(w, 400, text.error().message());
  auto body = json::Parse(*text);
  if (!body.ok()) return writeErr(w, 400, body.error().message());
  if (!body->isObject()) return writeErr(w, 400, "json: cannot unmarshal into an object");
  const json::Value* pw = body->find("password");
  const json::Value* kindV = body->find("kind");
  if (pw && !pw->isNull() && !pw->isString()) return writeErr(w, 400, "json: password must be a string");
  if (kindV && !kindV->isNull() && !kindV->isString()) return writeErr(w, 400, "json: kind must be a string");
  // An empty string counts as given and means the file has no password. A missing or null member
  // is not given, which allows the fallback passwords below.
  bool given = pw && pw->isString();
  std::string password = given ? *pw->asString() : "";
  std::string kind = base::ToLower(base::TrimSpace(kindV && kindV->isString() ? *kindV->asString() : ""));
  // A missing, null or blank kind means the public part; otherwise case and surrounding blanks do
  // not matter, so " Private " becomes "private".
  if (kind.empty()) kind = "public";
  // Requiring an explicit password here also means that the fallback passwords are never tried for
  // a private key, because they apply only when none was given.
  if (kind == "private" && !given) return writeErr(w, 400, "导出私钥需要提供证书密码（无密码请传入空字符串）");
  auto bytes = base::ReadFile(f->Path);
  if (!bytes.ok()) return writeErr(w, 500, bytes.error().message());
  auto exported = certutil::ExportP12Key(*bytes, password, kind);
  // The empty password is tried first, then the default and the legacy one, stopping at the first
  // success. If all three fail, the reply carries the last attempt's error. A password that was
  // given gets a single attempt.
  if (!exported.ok() && !given) {
    exported = certutil::ExportP12Key(*bytes, certutil::DefaultP12Password(), kind);
    if (!exported.ok()) exported = certutil::ExportP12Key(*bytes, certutil::LegacyP12Password(), kind);
  }
  if (!exported.ok()) return writeErr(w, 400, "导出失败：" + exported.error().message());
  json::Object o;
  o["file_id"] = json::Value(f->ID);
  o["kind"] = json::Value(kind);
  o["filename"] = json::Value(exported->FileName);
  o["pem"] = json::Value(exported->PEM);
  writeData(w, 200, json::Value(std::move(o)));
}

}  // namespace vellumar::engine
