// `signing`: the certificate with its key, the provisioning profile and a
// manifest describing both, gathered in one folder for a build job; and the
// release steps that prepare the same things one half at a time.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"
#include "cli/commands.h"
#include "cli/errors.h"
#include "cli/io.h"
#include "cli/options.h"
#include "cli/release.h"
#include "cli/signing_prep.h"
#include "cli/store_util.h"

namespace vellumar::cli {

namespace fs = std::filesystem;

namespace {

// An existing folder is not an error for create_directories, so the steps below can each call this
// on the same path. A default-constructed Error means success, which is what TRY relies on.
base::Error makeFolder(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Error::New("mkdir " + dir + ": " + ec.message());
  return {};
}

// Empty or unparsable dates count as not expired, so a record is dropped only on a date that can
// be read. An expiry equal to now already counts as expired.
bool expiredAt(const std::string& text, base::Time now) {
  if (text.empty()) return false;
  auto t = parseTimeFlex(text);
  return t && t->Sub(now) <= base::Duration::zero();
}

}  // namespace

// Takes the first usable certificate the server lists, creates one if none fits and create is set,
// then downloads its .p12 into outDir. An empty id means "nothing found yet" throughout and
// decides both the creation and the final error.
base::Result<PreparedCert> prepareCertificate(const Client& c, const std::string& bundleID,
                                              const std::string& certType, const std::string& platform,
                                              const std::string& outDir, bool create) {
  TRY(makeFolder(outDir));
  auto raw = call(c, "GET", "/api/account/certs?type=" + base::QueryEscape(certType));
  if (!raw.ok()) return raw.error();
  auto list = dataValue(*raw);
  if (!list.ok()) return list.error();
  // Null data is an account with no certificates and goes on to creation; any other non-array is
  // an error, so a malformed reply never triggers a new certificate.
  if (!list->isNull() && !list->isArray()) return base::Error::New("证书列表无法解析");
  std::string id;
  auto now = base::Time::Now();
  if (list->isArray()) {
    for (const auto& cert : *list->asArray()) {
      const json::Value* p12 = cert.find("has_p12");
      if (!p12 || !p12->boolOr(false)) continue;
      std::string status = base::ToUpper(textOf(cert, "status"));
      // The status is upper-cased first, so "revoked" is caught as well. The date is checked
      // separately, which drops a record that is past its expiry but carries another status.
      if (status == "REVOKED" || status == "EXPIRED") continue;
      if (expiredAt(textOf(cert, "expires_at"), now)) continue;
      std::string plat = textOf(cert, "platform");
      if (plat != platform && plat != "UNIVERSAL") continue;
      std::string bundle = textOf(cert, "bundle_id");
      // A certificate tied to another bundle is refused unless the type is IOS_DISTRIBUTION. For
      // bundle com.a.two, a record bound to com.a.one passes as IOS_DISTRIBUTION but is skipped
      // for other types; a record with no bundle_id passes for all of them.
      if (!bundle.empty() && bundle != bundleID && certType != "IOS_DISTRIBUTION") continue;
      id = textOf(cert, "id");
      break;
    }
  }
  if (id.empty() && create) {
    json::Object body{{"type", certType}, {"name", "Vellumar " + bundleID}, {"platform", platform},
                      {"bundle_id", bundleID}};
    auto made = call(c, "POST", "/api/account/certs", json::Value(body));
    if (!made.ok()) return made.error();
    // The new record may sit under "cert" or be the data itself, so both places are tried. A reply
    // with no id in either ends in the error below.
    if (auto v = dataValue(*made); v.ok()) {
      const json::Value* inner = v->find("cert");
      id = inner ? textOf(*inner, "id") : "";
      if (id.empty()) id = textOf(*v, "id");
    }
  }
  if (id.empty()) return ExitErrorf(2, fmt::format("没有可用的 {} 证书，可加 --create 自动创建", certType));
  std::string path = (fs::path(outDir) / "distribution.p12").string();
  // The download writes the file to path and returns its password, the only place this function
  // gets it from. The file name is fixed, so different certificates prepared into one folder share
  // the same path.
  auto password = c.download("/api/account/certs/" + seg(id) + "/download", path);
  if (!password.ok()) return classifyRemote(password.error());
  PreparedCert out{id, path, *password, {}};
  out.manifest = json::Object{{"id", id}, {"path", path}, {"password", *password}};
  return out;
}

// With create set, the server's ensure call supplies the profile and the list is not consulted;
// without it, the first matching listed profile is used. Both branches must leave a profile with
// an id, since the download is addressed by it.
base::Result<PreparedProfile> prepareProfile(const Client& c, const std::string& project, const std::string& bundleID,
                                             const std::string& profileType, const std::string& platform,
                                             const std::string& certID, const std::string& outDir, bool create) {
  TRY(makeFolder(outDir));
  json::Value profile;
  if (create) {
    // An empty project falls back to the bundle: com.a.app with IOS_APP_STORE gives "com.a.app IOS
    // APP STORE".
    std::string name =
        base::FirstNonEmpty({project, bundleID}) + " " + base::ReplaceAll(profileType, "_", " ");
    json::Object body{{"name", name}, {"bundle_id", bundleID}, {"type", profileType}, {"platform", platform}};
    // The certificate is named only when known; the release "profiles" step passes an empty id if
    // no "certs" step has stored one.
    if (!certID.empty()) body["certificate_ids"] = json::Array{json::Value(certID)};
    auto raw = call(c, "POST", "/api/account/profiles/ensure", json::Value(body));
    if (!raw.ok()) return raw.error();
    if (auto v = dataValue(*raw); v.ok()) {
      const json::Value* inner = v->find("profile");
      profile = inner && !textOf(*inner, "id").empty() ? *inner : *v;
    }
    if (textOf(profile, "id").empty()) return ExitErrorf(2, "创建描述文件失败: " + *raw);
  } else {
    auto raw = call(c, "GET", "/api/account/profiles");
    if (!raw.ok()) return raw.error();
    auto now = base::Time::Now();
    for (const auto& p : listOf(*raw)) {
      // Bundle IDs are compared as plain strings, so a wildcard such as com.a.* does not match
      // com.a.app.
      if (textOf(p, "bundle_id") != bundleID) continue;
      if (!profileType.empty() && textOf(p, "type") != profileType) continue;
      std::string status = textOf(p, "status");
      if (!status.empty() && status != "ACTIVE") continue;
      // A profile whose date cannot be parsed stays eligible, as with certificates.
      auto exp = base::Time::Parse(textOf(p, "expires_at"));
      if (exp.ok() && exp->Sub(now) <= base::Duration::zero()) continue;
      profile = p;
      break;
    }
    if (textOf(profile, "id").empty()) {
      return ExitErrorf(3, fmt::format("未找到 {} ({}) 的有效描述文件，且传入了 --create=false", bundleID, profileType));
    }
  }
  std::string id = textOf(profile, "id");
  std::string path = (fs::path(outDir) / (bundleID + ".mobileprovision")).string();
  if (auto got = c.download("/api/account/profiles/" + seg(id) + "/download", path); !got.ok()) {
    return classifyRemote(got.error());
  }
  PreparedProfile out{id, path, {}};
  out.manifest = json::Object{
      {"id", id}, {"uuid", textOf(profile, "uuid")}, {"path", path}, {"expires_at", textOf(profile, "expires_at")}};
  return out;
}

// Merges members into the manifest already in outDir and returns the merged object with its path.
// This lets the release steps build it in halves: "certs" writes certificate and cert_type, and
// "profiles" later adds profile and profile_type without losing them. An old manifest that is not
// a readable JSON object is treated as empty.
base::Result<std::pair<json::Object, std::string>> writeSigningManifest(const std::string& outDir,
                                                                        const json::Object& members) {
  TRY(makeFolder(outDir));
  std::string path = (fs::path(outDir) / "manifest.json").string();
  json::Object manifest;
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    std::string text = base::ReadFile(path).value_or("");
    if (auto v = json::Parse(text); v.ok() && v->asObject()) manifest = *v->asObject();
  }
  // The merge is by top-level key: a new "certificate" replaces the old object whole, and keys not
  // in members stay.
  for (const auto& [k, v] : members) manifest[k] = v;
  manifest["generated_at"] = releaseNow();
  auto compact = json::Write(json::Value(manifest));
  if (!compact.ok()) return compact.error();
  auto text = json::Indent(*compact, "  ");
  if (!text.ok()) return text.error();
  // The manifest holds the PKCS#12 password: a fresh file of mode 0600 is
  // renamed over the old one, so an older, wider mode never survives.
  std::string tmp = path + ".tmp";
  // A leftover from an interrupted run goes first, so its mode cannot carry over to the new file.
  fs::remove(tmp, ec);
  TRY(writeFileMode(tmp, *text, 0600));
  base::ChmodPath(tmp, 0600);
  // The temporary file sits beside the target, which keeps the rename within one folder.
  if (int err = base::MoveReplace(tmp, path)) return base::OsError("rename", path, err);
  return std::pair{manifest, path};
}

// The certificate comes first because its id goes into the profile request. The manifest is
// written only after both downloads succeed, so a failure before that leaves the previous manifest
// untouched.
base::Result<SigningResult> runSigning(const Args& args) {
  FlagSet f("signing");
  auto* bundleFlag = f.String("bundle", "", "Bundle ID");
  auto* typeFlag = f.String("type", "IOS_APP_STORE", "描述文件类型");
  auto* certTypeFlag = f.String("cert-type", "IOS_DISTRIBUTION", "证书类型");
  auto* oFlag = f.String("o", "signing", "输出目录");
  auto* outFlag = f.String("out", "", "输出目录（-o 别名）");
  auto* createFlag = f.Bool("create", true, "缺失时自动创建证书与描述文件");
  auto* platformFlag = f.String("platform", "IOS", "平台");
  if (auto pos = parse(f, args); !pos.ok()) return usageErr("{}", pos.error());
  // A project file that fails to load does not stop the command, because flags and defaults can
  // supply the values; a missing bundle is caught below.
  auto [cfg, loadErr] = LoadProject(projectFile());
  (void)loadErr;
  // An explicit flag wins, then the project file, then the flag's default. Only the flag's value
  // is normalized here; a configured type is used as it stands.
  std::string profileType =
      f.IsSet("type") || cfg.ProfileType.empty() ? normalizeConfigProfileType(*typeFlag) : cfg.ProfileType;
  std::string certType =
      f.IsSet("cert-type") || cfg.CertType.empty() ? normalizeConfigCertType(*certTypeFlag) : cfg.CertType;
  std::string platform = f.IsSet("platform") ? *platformFlag : !cfg.Platform.empty() ? cfg.Platform : "IOS";
  // --out beats -o: "-o a --out b" writes to b.
  std::string outDir = !outFlag->empty() ? *outFlag : !oFlag->empty() ? *oFlag : "signing";
  std::string bundle = !bundleFlag->empty() ? *bundleFlag : cfg.BundleID;
  if (bundle.empty()) return usageErr("signing 需要 --bundle 或在 vellumar.yaml 配置 bundle_id");
  Client c = newClient(opts.Engine, opts.Proxy);
  auto cert = prepareCertificate(c, bundle, certType, platform, outDir, *createFlag);
  if (!cert.ok()) return cert.error();
  auto prof = prepareProfile(c, cfg.Project, bundle, profileType, platform, cert->id, outDir, *createFlag);
  if (!prof.ok()) return prof.error();
  json::Object members{{"bundle_id", bundle},   {"profile_type", profileType},       {"cert_type", certType},
                       {"platform", platform},  {"certificate", cert->manifest},     {"profile", prof->manifest}};
  auto written = writeSigningManifest(outDir, members);
  if (!written.ok()) return written.error();
  // The result carries the merged manifest, so keys kept from earlier runs in the same folder
  // appear in it too.
  return SigningResult{cert->path, cert->password, prof->path, written->second, written->first};
}

void printSigningResult(const SigningResult& r) {
  // JSON is tested before Quiet, so with both set the manifest is still printed.
  if (opts.JSON) {
    printJSONText(json::Write(json::Value(r.manifest)));
    return;
  }
  if (opts.Quiet) return;
  // The password would end up in CI logs; it is kept only in the 0600
  // manifest, which the line below names.
  writeOut("证书: " + r.p12Path + "\n");
  writeOut("密码: 见 " + r.manifestPath + "（certificate.password）\n");
  writeOut("描述文件: " + r.profilePath + "\n");
  writeOut("清单: " + r.manifestPath + "\n");
}

base::Error cmdSigning(const Args& args) {
  auto r = runSigning(args);
  if (!r.ok()) return r.error();
  printSigningResult(*r);
  return {};
}

// "certs" and "profiles" each prepare one half; any other step name runs the whole signing
// command. Creation is on in every case. The halves are linked through r.state: "certs" stores
// CertID and "profiles" reads it, so "certs" has to run first for the profile to name that
// certificate.
base::Result<std::string> runReleaseSigningStep(ReleaseRun& r, const std::string& step) {
  if (r.cfg.BundleID.empty()) return base::Error::New(step + " 需要 bundle_id");
  std::string dir = (fs::path(r.cfg.OutputDir) / "signing").string();
  std::string certType = base::FirstNonEmpty({r.cfg.CertType, "IOS_DISTRIBUTION"});
  std::string profileType = base::FirstNonEmpty({r.cfg.ProfileType, "IOS_APP_STORE"});
  std::string platform = base::FirstNonEmpty({r.cfg.Platform, "IOS"});
  if (step == "certs") {
    auto cert = prepareCertificate(r.client, r.cfg.BundleID, certType, platform, dir, true);
    if (!cert.ok()) return cert.error();
    r.state.CertID = cert->id;
    (void)writeSigningManifest(dir, json::Object{{"bundle_id", r.cfg.BundleID}, {"cert_type", certType},
                                                 {"platform", platform}, {"certificate", cert->manifest}});
    return "cert prepared " + cert->id;
  }
  if (step == "profiles") {
    auto prof = prepareProfile(r.client, r.cfg.Project, r.cfg.BundleID, profileType, platform, r.state.CertID, dir,
                               true);
    if (!prof.ok()) return prof.error();
    r.state.ProfileID = prof->id;
    (void)writeSigningManifest(dir, json::Object{{"bundle_id", r.cfg.BundleID}, {"profile_type", profileType},
                                                 {"platform", platform}, {"profile", prof->manifest}});
    return "profile prepared " + prof->id;
  }
  // Configured values are passed as explicit flags, so they win over the project file that
  // runSigning loads again. Empty ones are left out, letting its own fallbacks apply. There is no
  // flag for the project name, so that comes from the reloaded file.
  Args args = {"--bundle", r.cfg.BundleID, "--o", dir};
  if (!r.cfg.ProfileType.empty()) args.insert(args.end(), {"--type", r.cfg.ProfileType});
  if (!r.cfg.CertType.empty()) args.insert(args.end(), {"--cert-type", r.cfg.CertType});
  if (!r.cfg.Platform.empty()) args.insert(args.end(), {"--platform", r.cfg.Platform});
  auto res = runSigning(args);
  if (!res.ok()) return res.error();
  // Among --json events the manifest (with the PKCS#12 password) would
  // break the one-object-per-line stream; it stays in its 0600 file.
  if (!opts.JSON) printSigningResult(*res);
  return std::string("signing bundle prepared");
}

}  // namespace vellumar::cli
