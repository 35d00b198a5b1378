// The UDID capture pages under "udid/<session id>": the page a phone opens,
// the enrolment profile, the device's signed reply, the manual form and the
// status the page polls.
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/text_cap.h"
#include "base/url.h"
#include "crypto/crypto.h"
#include "install/install_server.h"
#include "json/value.h"
#include "json/record.h"
#include "model/ids.h"
#include "plist/property_list.h"
#include "profile/service.h"
#include "store/state.h"
#include "store/store.h"

namespace vellumar::install {

namespace {

// Body cap of 1 MiB that both the callback and the manual form hand to ReadAll. A body of 1048577
// bytes is answered with 400 before any parsing.
constexpr int64_t kReplyMax = 1048576;
constexpr size_t kChallengesKept = 16;
constexpr std::string_view kDefaultName = "iPhone / iPad";

// A zero ExpiresAt means the session has no time limit. The comparison is strict, so a session
// whose ExpiresAt equals now still counts as live.
bool isExpired(const model::UDIDSession& s, base::Time now) {
  return !s.ExpiresAt.IsZero() && s.ExpiresAt.Before(now);
}

// Returns a copy, so callers can use the session after View has returned. The copy may be stale by
// the time a handler acts on it, which is why completeUDIDSession looks the session up again
// inside Mutate and repeats the state checks. A null store gives the same empty result as an
// unknown id.
std::optional<model::UDIDSession> findSession(store::Store* st, const std::string& id) {
  std::optional<model::UDIDSession> out;
  if (!st) return out;
  (void)st->View([&](const store::State& state) {
    for (const auto& s : state.UDIDSessions)
      if (s.ID == id) {
        out = s;
        break;
      }
    return base::Error();
  });
  return out;
}

// The content of a signed reply, after its signature verified with the
// signer certificate the reply carries. The device certificate's chain is
// not checked: the challenge proves the reply answers our profile.
base::Result<std::string> verifiedContent(std::string_view body) {
  // The BIO reads straight from body without copying, so body must outlive it. On the callback
  // path kReplyMax has already bounded the size, so the cast to int cannot overflow there.
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(body.data(), static_cast<int>(body.size())), BIO_free);
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(d2i_CMS_bio(in.get(), nullptr),
                                                                          CMS_ContentInfo_free);
  if (!cms) return base::Errorf("invalid device reply: not a signed message: {}", crypto::TakeLibraryError());
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  // The three null arguments are extra certificates, trust store and detached data. The reply must
  // therefore carry both its signer certificate and its content. CMS_BINARY turns off text
  // canonicalisation, so the content reaches the out BIO byte for byte.
  int ok = CMS_verify(cms.get(), nullptr, nullptr, nullptr, out.get(), CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY);
  if (ok != 1) return base::Errorf("invalid device reply: signature does not verify: {}", crypto::TakeLibraryError());
  char* data = nullptr;
  // data points into memory that the out BIO owns, so the bytes are copied into a string before
  // the BIO is freed on return.
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The challenge of a device reply (top level) or of a served profile (in
// its PayloadContent).
std::string challengeOf(std::string_view content) {
  // Content that is not a plist gives an empty challenge instead of an error. challengeIssued
  // refuses the empty string, so such a reply still ends in 400.
  auto v = plist::Parse(content);
  if (!v.ok()) return "";
  const plist::Value* top = &*v;
  // The top level is searched first, then PayloadContent. A reply with CHALLENGE at the top
  // matches on the first key, while a served profile has nothing there and matches Challenge one
  // level down. A value that is not a string is passed over and the search goes on.
  for (const plist::Value* d : {top, v->find("PayloadContent")}) {
    if (!d) continue;
    for (const char* key : {"CHALLENGE", "Challenge"})
      if (const plist::Value* c = d->find(key))
        if (const std::string* s = c->asString()) return base::TrimSpaceCopy(*s);
  }
  return "";
}

}  // namespace

// Verifies first, then reads the same content twice, once for the challenge and once for the
// device attributes. A correctly signed reply without a challenge still succeeds here with an
// empty challenge field, so the caller has to check that field with challengeIssued before using
// the attributes.
base::Result<DeviceReply> ParseDeviceReply(std::string_view body) {
  auto content = verifiedContent(body);
  if (!content.ok()) return content.error();
  return DeviceReply{challengeOf(*content), profile::ParseDevicePost(*content)};
}

namespace {

std::string orDash(const std::string& s) { return base::IsBlank(s) ? "—" : s; }

// The warn box starts with display:none and stays hidden until kCopyScript reveals it. Renaming a
// class or id here means changing the markup in udidPage and the scripts as well.
const char kPageStyle[] =
    "<style>body{margin:0;background:#eef2f7;font-family:-apple-system,system-ui,sans-serif;color:#1d1d1f}"
    ".card{max-width:540px;margin:24px auto;background:#fff;border-radius:16px;padding:24px}"
    ".warn{display:none;background:#fff4e5;border:1px solid #f5a623;border-radius:10px;padding:12px;margin:12px 0}"
    ".go{display:block;text-align:center;color:#fff;text-decoration:none;padding:14px;border-radius:12px;"
    "background:linear-gradient(90deg,#4f7cff,#8a5cff);font-size:17px;margin:16px 0}"
    ".wait{background:#e8f1ff;border-radius:10px;padding:12px}.ok{color:#1a7f37}"
    "table{border-collapse:collapse;width:100%}td{border:1px solid #ddd;padding:6px}"
    ".udid{background:#1d1d1f;color:#fff;border-radius:10px;padding:12px;margin:12px 0}"
    ".udid code{font-family:ui-monospace,Menlo,monospace;word-break:break-all}"
    "small{color:#666}button{width:100%;padding:10px;margin-top:8px}input{width:100%;padding:8px;margin:4px 0;box-sizing:border-box}"
    "</style>";

// copyText prefers the clipboard API, which browsers expose only in secure contexts, and otherwise
// selects a hidden textarea and runs the copy command. The button shows the ok text for 1400 ms,
// then its own label again. The second function runs at once and reveals the warn box on iOS
// outside Safari. Other iOS browsers also put "Safari" in their user agent, hence the exclusion
// list, and an iPad posing as a Mac is told apart by its touch points.
const char kCopyScript[] =
    "function copyText(t,b,ok){var own=b.textContent;function done(){b.textContent=ok;"
    "setTimeout(function(){b.textContent=own},1400)}"
    "if(navigator.clipboard&&navigator.clipboard.writeText){navigator.clipboard.writeText(t).then(done,function(){});return}"
    "try{var a=document.createElement('textarea');a.value=t;a.readOnly=true;a.style.position='fixed';a.style.opacity='0';"
    "document.body.appendChild(a);a.select();if(document.execCommand('copy'))done();document.body.removeChild(a)}catch(e){}}\n"
    "(function(){var ua=navigator.userAgent||'';"
    "var ios=/iPhone|iPad|iPod/i.test(ua)||(navigator.platform==='MacIntel'&&navigator.maxTouchPoints>1);"
    "var other=/CriOS|FxiOS|EdgiOS|OPiOS|OPT|GSA|MicroMessenger|QQ\\/|DingTalk|Weibo|FBAN|FBAV|Instagram|Line\\/|DuckDuckGo|Brave/i.test(ua);"
    "var webview=/(iPhone|iPod|iPad).*AppleWebKit(?!.*Safari)/i.test(ua);"
    "var safari=ios&&/Safari/.test(ua)&&!other&&!webview;"
    "if(ios&&!safari){var w=document.getElementById('warn');if(w)w.style.display='block'}})();\n";

}  // namespace

// The list is kept per session in challenges_, not in the store, and is guarded by challengeMu_
// because requests may run at the same time. Several entries are kept because a phone can fetch
// the profile more than once and then install an earlier copy.
void InstallServer::rememberChallenge(const std::string& sessionID, const std::string& challenge) {
  std::lock_guard lock(challengeMu_);
  auto& list = challenges_[sessionID];
  list.push_back(challenge);
  // Drops from the front, so the oldest go first. With 16 entries held, the 17th push makes the
  // size 17 and erases exactly one, the first.
  if (list.size() > kChallengesKept) list.erase(list.begin(), list.end() - kChallengesKept);
}

// A match does not use the challenge up. A repeated reply passes this check again and is stopped
// later by the completed state. The lookup uses find so that asking about an unknown session adds
// no map entry.
bool InstallServer::challengeIssued(const std::string& sessionID, const std::string& challenge) const {
  if (challenge.empty()) return false;
  std::lock_guard lock(challengeMu_);
  auto it = challenges_.find(sessionID);
  return it != challenges_.end() && std::find(it->second.begin(), it->second.end(), challenge) != it->second.end();
}

// Splits rest at the first slash: "abc/status" gives id "abc" and sub "status", while "abc" and
// "abc/" both give an empty sub and show the page. The session gate runs before routing, so each
// handler below starts from a session that existed and was neither cancelled nor past its time. A
// known sub with the wrong method falls through to 404.
void InstallServer::udid(net::ResponseWriter& w, net::Request& r, std::string_view rest) {
  auto slash = rest.find('/');
  std::string id(rest.substr(0, slash));
  std::string sub = slash == std::string_view::npos ? "" : std::string(rest.substr(slash + 1));
  auto s = findSession(store_, id);
  if (!s) return net::Error(w, "404 page not found", 404);
  if (s->State == model::kUDIDCancelled) return net::Error(w, "session cancelled", 410);
  // A completed session skips the time check, so its result page and status stay readable after
  // ExpiresAt.
  if (s->State != model::kUDIDCompleted && isExpired(*s, base::Time::Now()))
    return net::Error(w, "session expired", 410);
  std::string prefix = installRoutePrefix(r);
  if (sub.empty()) return udidPage(w, r, *s, prefix);
  if (sub == "profile.mobileconfig" && (r.Method == "GET" || r.Method == "HEAD")) return udidProfile(w, r, id, prefix);
  if (sub == "status" && (r.Method == "GET" || r.Method == "HEAD")) return udidStatus(w, *s);
  if (sub == "manual" && r.Method == "POST") return udidManual(w, r, id, prefix);
  if (sub == "callback" && r.Method == "POST") return udidCallback(w, r, id, prefix);
  net::Error(w, "404 page not found", 404);
}

void InstallServer::udidProfile(net::ResponseWriter& w, net::Request& r, const std::string& id,
                                const std::string& prefix) {
  // The phone posts its reply to this address from outside the page, so it must be absolute and
  // must include the mount prefix.
  std::string callback = installBaseURL(r) + prefix + "/udid/" + id + "/callback";
  std::string doc = profile::ServiceXML(profile::IdentifierPrefix() + ".udid." + id, profile::kDefaultDisplayName,
                                        callback);
  // ServiceXML puts the challenge into the document, so it is read back from there. It must be
  // remembered before the body is written, or a quick reply could arrive while its challenge is
  // still unknown.
  rememberChallenge(id, challengeOf(doc));
  w.Header().Set("Content-Type", "application/x-apple-aspen-config");
  w.Header().Set("Content-Disposition", "inline; filename=\"udid.mobileconfig\"");
  // A cached profile could carry a challenge that has since dropped out of the kept list, and its
  // reply would then be refused.
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(doc);
}

void InstallServer::udidStatus(net::ResponseWriter& w, const model::UDIDSession& s) {
  json::Object o;
  o["id"] = json::Value(s.ID);
  o["state"] = json::Value(s.State);
  // Requires a stored UDID as well as the state, the same condition under which udidPage shows a
  // result. If the two disagreed, the page would jump to the done URL, find nothing to show, and
  // start polling again.
  o["completed"] = json::Value(s.State == model::kUDIDCompleted && !s.UDID.empty());
  o["udid"] = json::Value(s.UDID);
  auto text = json::Marshal(json::Value(std::move(o)));
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write((text.ok() ? *text : std::string("{}")) + "\n");
}

void InstallServer::udidManual(net::ResponseWriter& w, net::Request& r, const std::string& id,
                               const std::string& prefix) {
  auto body = r.ReadAll(kReplyMax);
  if (!body.ok()) return net::Error(w, body.error().message(), 400);
  auto form = base::Query::Parse(*body);
  if (!form.ok()) return net::Error(w, form.error().message(), 400);
  // A key present in the body wins even when its value is empty; the query string is consulted
  // only when the body lacks the key. So a body of "udid=" with a UDID in the query still fails as
  // invalid.
  auto value = [&](std::string_view key) { return form->Has(key) ? form->Get(key) : r.QueryValue(key); };
  // The normalised form is what gets stored: 00008030001a2b3c4d5e6f70 becomes
  // 00008030-001A2B3C4D5E6F70. An empty result marks input that is not a UDID.
  std::string udid = profile::NormalizeUDID(value("udid"));
  if (udid.empty()) return net::Error(w, "无效的 UDID（需为 24 位或 40 位十六进制）", 400);
  std::string name = value("device_name");
  if (auto msg = base::TextTooLong("device_name", name); !msg.empty()) return net::Error(w, msg, 400);
  if (base::IsBlank(name)) name = std::string(kDefaultName);
  // The form knows no product, serial or version. Passing them empty leaves whatever the session
  // already holds. A zero status in the returned completion means success.
  auto done = completeUDIDSession(r.Ctx, id, udid, name, "", "", "");
  if (done.status) return net::Error(w, done.message, done.status);
  w.Header().Set("Location", prefix + "/udid/" + id + "?done=1");
  // 303 makes the browser fetch the result page with GET, so reloading that page does not submit
  // the form again.
  w.WriteHeader(303);
}

void InstallServer::udidCallback(net::ResponseWriter& w, net::Request& r, const std::string& id,
                                 const std::string& prefix) {
  auto body = r.ReadAll(kReplyMax);
  if (!body.ok()) return net::Error(w, body.error().message(), 400);
  auto reply = ParseDeviceReply(*body);
  if (!reply.ok()) return net::Error(w, reply.error().message(), 400);
  // The signature alone only shows that the reply is intact, since any certificate is accepted.
  // This check ties it to a profile served for this very session, so it comes before any attribute
  // is used.
  if (!challengeIssued(id, reply->challenge))
    return net::Error(w, "invalid device reply: challenge was not issued for this session", 400);
  auto& attrs = reply->attributes;
  std::string udid = profile::NormalizeUDID(attrs["UDID"]);
  if (udid.empty()) return net::Error(w, "missing UDID", 400);
  // The same cap as the manual form: the reply is only as trustworthy as
  // whoever on the network fetched the profile.
  if (auto msg = base::TextTooLong("DEVICE_NAME", attrs["DEVICE_NAME"]); !msg.empty()) return net::Error(w, msg, 400);
  std::string name = base::IsBlank(attrs["DEVICE_NAME"]) ? std::string(kDefaultName) : attrs["DEVICE_NAME"];
  auto done = completeUDIDSession(r.Ctx, id, udid, name, attrs["PRODUCT"], attrs["SERIAL"], attrs["VERSION"]);
  if (done.status) return net::Error(w, done.message, done.status);
  w.Header().Set("Location", installBaseURL(r) + prefix + "/udid/" + id + "?done=1");
  w.WriteHeader(301);
}

// Completes a waiting session once: the device is added locally and then
// registered with Apple. A session that is already completed is refused, so
// a replayed reply or a second form cannot register again or overwrite it.
InstallServer::completion InstallServer::completeUDIDSession(const base::Context& ctx, const std::string& id,
                                                             const std::string& udid, const std::string& name,
                                                             const std::string& product, const std::string& serial,
                                                             const std::string& version) {
  if (!store_) return {404, "session not found"};
  completion result;
  base::Time now = base::Time::Now();
  // Made before Mutate so that a failure returns 500 with the state untouched. The id goes unused
  // when the session is refused or the device is already listed.
  auto deviceID = model::NewID(model::kPrefixDevice);
  if (!deviceID.ok()) return {500, deviceID.error().message()};
  // Two outcomes leave this closure: the returned error tells the store whether to save, and
  // result carries the HTTP status for the caller. A refusal sets result and returns
  // ErrNoStateChange, which Mutate does not report as a failure.
  auto err = store_->Mutate([&](store::State& st) -> base::Error {
    auto it = std::find_if(st.UDIDSessions.begin(), st.UDIDSessions.end(),
                           [&](const model::UDIDSession& s) { return s.ID == id; });
    if (it == st.UDIDSessions.end()) {
      result = {404, "session not found"};
      return store::ErrNoStateChange;
    }
    if (it->State == model::kUDIDCancelled) {
      result = {410, "session cancelled"};
      return store::ErrNoStateChange;
    }
    // Tested before expiry, so a second reply gets 409 even when the session's time has run out
    // meanwhile.
    if (it->State == model::kUDIDCompleted) {
      result = {409, "session already completed"};
      return store::ErrNoStateChange;
    }
    if (isExpired(*it, now)) {
      result = {410, "session expired"};
      // Reached when the time runs out between the gate in udid() and this point. The first such
      // attempt returns no error so that EXPIRED is saved, yet result still makes the caller
      // answer 410. A session already marked needs no second write.
      if (it->State == model::kUDIDExpired) return store::ErrNoStateChange;
      it->State = model::kUDIDExpired;
      return {};
    }
    it->State = model::kUDIDCompleted;
    it->UDID = udid;
    it->DeviceName = name;
    if (!product.empty()) it->Product = product;
    if (!serial.empty()) it->Serial = serial;
    if (!version.empty()) it->Version = version;
    // Compared without regard to case, so a device listed in another spelling is not added twice.
    // A known device keeps its name and id here; only the session takes the new name.
    bool known = std::any_of(st.Devices.begin(), st.Devices.end(),
                             [&](const model::Device& d) { return base::EqualFold(d.UDID, udid); });
    if (!known) {
      model::Device d;
      d.ID = *deviceID;
      d.Name = name;
      d.UDID = udid;
      d.Platform = "IOS";
      d.Status = "ENABLED";
      d.Enabled = true;
      d.CreatedAt = now;
      st.Devices.push_back(std::move(d));
    }
    return {};
  });
  if (err) return {500, err.message()};
  if (result.status) return result;
  // Runs after the session and device are stored. If registration fails or yields no id, the local
  // device stays with its local id and the phone still sees success.
  if (!OnUDIDCaptured) return {};
  auto remote = OnUDIDCaptured(ctx, udid, name);
  if (!remote.ok() || remote->empty()) return {};
  (void)store_->Mutate([&](store::State& st) -> base::Error {
    bool changed = false;
    for (auto& d : st.Devices)
      if (base::EqualFold(d.UDID, udid) && d.ID != *remote) {
        d.ID = *remote;
        changed = true;
      }
    return changed ? base::Error() : store::ErrNoStateChange;
  });
  return {};
}

void InstallServer::udidPage(net::ResponseWriter& w, net::Request& r, const model::UDIDSession& s,
                             const std::string& prefix) {
  // The path goes into both markup and script, so each use needs its own escaping: htmlEscape
  // inside attributes, scriptString inside the script.
  std::string base = prefix + "/udid/" + s.ID;
  // done=1 alone proves nothing. Without a stored UDID the page keeps the waiting view and goes on
  // polling, so opening the done URL early does no harm.
  bool showResult = (r.QueryValue("done") == "1" || s.State == model::kUDIDCompleted) && !s.UDID.empty();
  std::string out =
      "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1,viewport-fit=cover\">"
      "<title>获取设备 UDID</title>";
  out += kPageStyle;
  out += "</head><body>\n<div class=\"card\">\n<h1>获取设备 UDID</h1>\n";
  out += "<p>会话编号<code>" + htmlEscape(s.Code) +
         "</code>。手机与本机需在同一 Wi-Fi，按下面步骤在系统<b>Safari</b>中安装临时描述文件即可自动回传 UDID。</p>\n";
  out += "<div class=\"warn\" id=\"warn\"><b>检测到当前不是系统 Safari 浏览器</b><br>iOS 仅支持通过<b>Safari</b>"
         "直接触发描述文件安装。在 Chrome、微信等浏览器中点击只会保存为文件，不会出现在「VPN 与设备管理」中。"
         "<button type=\"button\" id=\"copylink\">复制链接，去 Safari 打开</button>"
         "<small>若刚才已下载到「文件」App，也可打开「文件」App 点击<code>udid.mobileconfig</code>触发加载，再前往设置安装。</small></div>\n";
  out += "<a class=\"go\" href=\"" + htmlEscape(base) + "/profile.mobileconfig\">① 开始获取 UDID（下载描述文件）</a>\n";
  out += "<ol><li>请使用系统<b>Safari</b>浏览器打开本页，点击按钮后选择<b>允许</b>下载描述文件。</li>"
         "<li>打开「设置」顶部的<b>已下载描述文件</b>（或进入「设置 → 通用 → VPN 与设备管理」），安装刚才下载的描述文件。</li>"
         "<li>安装成功后会自动回到本页面并显示 UDID。</li></ol>\n";
  if (showResult) {
    out += "<p class=\"ok\">已成功读取设备信息</p>\n<table>"
           "<tr><td>设备</td><td>" + htmlEscape(base::IsBlank(s.DeviceName) ? std::string(kDefaultName) : s.DeviceName) +
           "</td></tr><tr><td>型号</td><td>" + htmlEscape(orDash(s.Product)) +
           "</td></tr><tr><td>系统版本</td><td>" + htmlEscape(orDash(s.Version)) +
           "</td></tr><tr><td>序列号</td><td>" + htmlEscape(orDash(s.Serial)) + "</td></tr></table>\n";
    out += "<div class=\"udid\">UDID<br><code id=\"udid\">" + htmlEscape(s.UDID) +
           "</code><button type=\"button\" id=\"copyudid\">复制 UDID</button></div>\n"
           "<small>设备已自动加入当前团队的测试设备，可以继续扫描下一台设备。</small>\n";
  } else {
    out += "<div class=\"wait\" id=\"status\">等待手机安装描述文件…</div>\n";
    out += "<details><summary>描述文件无法安装？手动输入 UDID</summary>"
           "<p><small>macOS：Finder → 设备 → 点按设备信息切换为序列号/UDID；Windows：Apple Devices / iTunes → 设备摘要 → "
           "点按序列号显示 UDID。</small></p>"
           "<form method=\"post\" action=\"" + htmlEscape(base) + "/manual\">"
           "<input type=\"text\" name=\"udid\" placeholder=\"请输入 40 位或 24 位 UDID\" autocomplete=\"off\">"
           "<input type=\"text\" name=\"device_name\" placeholder=\"设备名称（可选）\">"
           "<button type=\"submit\">提交 UDID</button></form></details>\n";
  }
  out += fmt::format("<p><small>如无法访问，请确认防火墙允许 {} 端口，或改用 USB 连接通过控制台读取 UDID。</small></p>\n", Port());
  out += "</div>\n<script>\n";
  out += kCopyScript;
  // Both handlers test for their button first, because copyudid exists only in the result view.
  // The script sits at the end of the body so that the elements it looks up are already there.
  out += "var cl=document.getElementById('copylink');if(cl)cl.onclick=function(){copyText(location.href,cl,"
         "'已复制，请粘贴到 Safari 打开')};\n"
         "var cu=document.getElementById('copyudid');if(cu)cu.onclick=function(){copyText("
         "document.getElementById('udid').textContent,cu,'已复制')};\n";
  if (!showResult) {
    // Polls every 2.5 seconds. A 410 from the gate stops the timer and shows the ended message,
    // while other failures are ignored until the next tick. Installing the profile takes the user
    // away to Settings, so the page also polls when it becomes visible again or returns from the
    // back-forward cache. location.replace keeps the waiting page out of the history.
    out += "(function(){var statusURL=" + scriptString(base + "/status") + ",doneURL=" + scriptString(base + "?done=1") +
           ";var timer=null,stopped=false;function stop(){stopped=true;if(timer)clearInterval(timer)}"
           "function poll(){if(stopped)return;fetch(statusURL,{cache:'no-store'}).then(function(res){"
           "if(res.status===410){document.getElementById('status').textContent="
           "'会话已过期或已结束，请在电脑端重新生成链接。';stop();return null}"
           "if(!res.ok)return null;return res.json()}).then(function(j){if(j&&j.completed){stop();"
           "location.replace(doneURL)}}).catch(function(){})}"
           "timer=setInterval(poll,2500);"
           "document.addEventListener('visibilitychange',function(){if(!document.hidden)poll()});"
           "window.addEventListener('pageshow',function(e){if(e.persisted)poll()});})();\n";
  }
  out += "</script>\n</body></html>\n";
  writeHTML(w, out);
}

}  // namespace vellumar::install
