/*
 * Serves stored packages to devices over a plain HTTP listener and, when a certificate can be
 * issued, an HTTPS one. Start binds both and hands them the same handler, ServeHTTP, which picks a
 * page by path. The index and landing pages carry a link to the manifest, the manifest names the
 * package address on the same listener, and the package is then streamed from disk. File records
 * are copied out of the store on each request, while ports and CA are shared under mu_, a lock the
 * request handlers take through the small getters and so must not already hold.
 */
#include "install/install_server.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/env.h"
#include "base/file.h"
#include "base/log.h"
#include "base/netif.h"
#include "base/stat.h"
#include "base/strings.h"
#include "base/url.h"
#include "net/content_disposition.h"
#include "net/file_server.h"
#include "net/server.h"
#include "net/tls.h"
#include "plist/property_list.h"
#include "profile/service.h"
#include "store/state.h"
#include "store/store.h"
#include "zip/zip.h"

namespace vellumar::install {

namespace {

constexpr size_t kInfoPlistMax = 4194304;
constexpr size_t kFactsCacheMax = 64;
constexpr auto kStopDeadline = std::chrono::seconds(2);

net::ServerOptions serverOptions() {
  net::ServerOptions o;
  o.ReadHeaderTimeout = std::chrono::seconds(10);
  o.IdleTimeout = std::chrono::seconds(120);
  // Packages stream for as long as the device reads at the minimum rate
  // (the server's default); one that stops reading is dropped once its
  // rate budget is spent, and when every slot is taken the slowest reader
  // gives way.
  o.WriteTimeout = std::chrono::minutes(5);
  return o;
}

// Listens on 0.0.0.0 from start onwards, ten ports at most.
base::Error listenPortRange(net::HTTPServer& srv, int start, int& bound) {
  base::Error last;
  bool tried = false;
  // The upper bound keeps the search at 65534 or below: from 65530 it tries five ports, not ten.
  // From 65535, which the HTTPS default reaches when the HTTP setting is 65534, it tries none, and
  // the error after the loop reports that.
  for (int p = start; p < start + 10 && p < 65535; p++) {
    tried = true;
    auto err = srv.Listen(fmt::format("0.0.0.0:{}", p));
    if (!err) {
      bound = srv.Port();
      return {};
    }
    // The last failure is kept, so the caller sees why the highest port tried could not be bound.
    last = err;
  }
  if (!tried) return base::Errorf("no free port near {}", start);
  return last;
}

bool safePrefixChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

void writeHTML(net::ResponseWriter& w, const std::string& body) {
  // Headers are set before WriteHeader, which sends them off with the status.
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(body);
}

int parsePortSetting(std::string_view text, int fallback) {
  std::string_view s = base::TrimSpace(text);
  size_t i = 0;
  bool neg = false;
  // The sign is consumed in the same step that records it, so "+9000" gives 9000 while "-5" parses
  // as 5 and is turned down by the neg test below.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int64_t v = 0;
  size_t digits = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++, digits++) {
    v = v * 10 + (s[i] - '0');
    // Stopping here keeps v far from overflow however long the digit string is. Nothing valid is
    // lost, since such a number is already above 65534.
    if (v > 1000000) return fallback;
  }
  // Text after the digits is ignored, so "9000abc" gives 9000, but "abc" has no digits and gives
  // the fallback. The fallback itself is not range-checked.
  if (digits == 0 || neg || v < 1 || v > 65534) return fallback;
  return static_cast<int>(v);
}

std::string FirstLANAddress() {
  // A configured value is returned as it stands, without checking that it is an address, so it may
  // also be a host name.
  if (auto v = base::getenvCompat("LAN_HOST"); !v.empty()) return v;
  for (const auto& a : base::InterfaceAddresses()) {
    if (!a.up || a.loopback) continue;
    std::string v4 = base::IPv4Of(a);
    if (v4.size() != 4) continue;
    // The address is four raw bytes. Read as unsigned char they are formatted as numbers such as
    // 192, where plain char would print characters.
    auto b = reinterpret_cast<const unsigned char*>(v4.data());
    if (b[0] == 127 || (b[0] == 169 && b[1] == 254)) continue;
    return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  }
  return "";
}

std::string hostWithoutPort(std::string_view host) {
  // For "[fe80::1]:8480" the text between the brackets, "fe80::1", is returned. Without a closing
  // bracket the input comes back unchanged.
  if (!host.empty() && host.front() == '[') {
    auto end = host.find(']');
    if (end != std::string_view::npos) return std::string(host.substr(1, end - 1));
    return std::string(host);
  }
  auto colon = host.rfind(':');
  // More than one colon without brackets: an IPv6 literal with no port.
  if (colon == std::string_view::npos || host.find(':') != colon) return std::string(host);
  return std::string(host.substr(0, colon));
}

std::string baseForHost(std::string_view scheme, std::string_view host, int port) {
  // The colon test is what recognises an IPv6 literal, so host must come without a port or
  // brackets, as hostWithoutPort returns it.
  if (host.find(':') != std::string_view::npos) return fmt::format("{}://[{}]:{}", scheme, host, port);
  return fmt::format("{}://{}:{}", scheme, host, port);
}

std::string itmsServicesLink(std::string_view manifestURL) {
  return "itms-services://?action=download-manifest&url=" + base::QueryEscape(manifestURL);
}

std::string htmlEscape(std::string_view text) {
  // Each input character is replaced once and the output is never rescanned, so the "&" of an
  // inserted entity is not escaped again. Both quote kinds are covered, which lets the result
  // stand inside attribute values. UTF-8 bytes pass through unchanged.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string humanSize(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  // The unit is chosen before rounding: 1536 gives "1.5 KB", and 1048575, one byte short of a
  // megabyte, gives "1024.0 KB".
  if (n < 1048576) return fmt::format("{:.1f} KB", static_cast<double>(n) / 1024);
  if (n < 1073741824) return fmt::format("{:.1f} MB", static_cast<double>(n) / 1048576);
  return fmt::format("{:.2f} GB", static_cast<double>(n) / 1073741824);
}

std::string installRoutePrefix(const net::Request& r) {
  std::string p = r.Header.Get("X-Install-Prefix");
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) return p;
  // A browser reads an href starting with "//" as another host, so a double slash discards the
  // whole prefix. Trailing slashes are already gone, which is why "/install///" still yields
  // "/install".
  if (p.front() != '/' || p.find("//") != std::string::npos) return "";
  for (char c : p)
    if (!safePrefixChar(c)) return "";
  return p;
}

std::string installBaseURL(const net::Request& r) {
  std::string scheme = r.TLS ? "https" : "http";
  // Proxies may append to these headers with commas, so the first entry is taken: "https, http"
  // gives "https". Without a comma, find returns npos and substr keeps the whole value.
  auto first = [](const std::string& v) {
    auto comma = v.find(',');
    return base::TrimSpaceCopy(std::string_view(v).substr(0, comma));
  };
  std::string fp = base::ToLower(first(r.Header.Get("X-Forwarded-Proto")));
  // Any other forwarded scheme is ignored and the one of the actual connection stays.
  if (fp == "https" || fp == "http") scheme = fp;
  std::string host = first(r.Header.Get("X-Forwarded-Host"));
  if (host.empty()) host = r.Host;
  return scheme + "://" + host;
}

std::string scriptString(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); i++) {
    // The unsigned type matters for the control-character test below: as a signed char, the bytes
    // of a UTF-8 sequence would be negative and count as below 0x20.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '<' || c == '>' || c == '&' || c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // U+2028 and U+2029 take three bytes in UTF-8; this skips two and the loop's own step the
      // third.
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

IPAFacts readIPAInfo(const std::string& path, const std::string& fileName) {
  // These defaults survive wherever the package gives no usable value, so a manifest can be built
  // even for a file that is not a readable zip.
  IPAFacts facts{"com.example.app", "1", fileName};
  auto archive = zip::Archive::Open(path);
  if (!archive.ok()) return facts;
  const auto& entries = archive->Entries();
  for (size_t i = 0; i < entries.size(); i++) {
    std::string_view name = entries[i].name;
    if (!base::HasPrefix(name, "Payload/") || !base::HasSuffix(name, ".app/Info.plist")) continue;
    std::string_view rest = name.substr(8);
    // One slash means the plist sits directly in the app folder. "Payload/A.app/Info.plist" leaves
    // "A.app/Info.plist" and passes; an app nested at "Payload/A.app/Watch/W.app/Info.plist"
    // leaves three slashes and is skipped.
    if (std::count(rest.begin(), rest.end(), '/') != 1) continue;
    // Read one byte past the cap so an oversized plist is cut, not refused.
    auto bytes = archive->ReadEntry(i, kInfoPlistMax);
    if (!bytes.ok() || bytes->empty()) continue;
    auto v = plist::Parse(*bytes);
    if (!v.ok() || !v->asDict()) continue;
    // A missing key and a value that is not a string both come back as "", so either leaves the
    // default in place.
    auto text = [&](std::string_view key) -> std::string {
      const plist::Value* f = v->find(key);
      const std::string* s = f ? f->asString() : nullptr;
      return s ? *s : "";
    };
    if (auto s = text("CFBundleIdentifier"); !s.empty()) facts.bundleID = s;
    if (auto s = text("CFBundleVersion"); !s.empty()) facts.build = s;
    if (auto s = text("CFBundleDisplayName"); !s.empty()) facts.title = s;
    else if (auto n = text("CFBundleName"); !n.empty()) facts.title = n;
    // The first plist that decodes ends the search, even if it lacks some of the keys; values from
    // several plists are never mixed.
    return facts;
  }
  return facts;
}

// ---- InstallServer ------------------------------------------------------------

InstallServer::InstallServer(store::Store* st) : store_(st) {
  port_ = parsePortSetting(base::getenvCompat("INSTALL_PORT"), kDefaultInstallPort);
  // The HTTPS default follows the HTTP setting, not the port later bound: with 9891 configured it
  // is 9892, even if HTTP ends up elsewhere.
  httpsPort_ = parsePortSetting(base::getenvCompat("INSTALL_HTTPS_PORT"), port_ + 1);
  addr_ = fmt::format("0.0.0.0:{}", port_);
}

InstallServer::~InstallServer() { Stop(); }

std::string InstallServer::Addr() const {
  std::lock_guard lock(mu_);
  return addr_;
}

int InstallServer::Port() const {
  std::lock_guard lock(mu_);
  return port_;
}

int InstallServer::HTTPSPort() const {
  std::lock_guard lock(mu_);
  // Callers use the 0 as a switch: the pages then leave out the certificate hint and manifest
  // addresses fall back to plain HTTP.
  return httpsRunning_ ? httpsPort_ : 0;
}

std::string InstallServer::CACertPEM() const {
  std::lock_guard lock(mu_);
  return ca_ ? crypto::PEMEncode("CERTIFICATE", ca_->cert.DER()) : "";
}

base::Error InstallServer::Start() {
  std::lock_guard lock(mu_);
  if (srv_) return {};
  // The CA is loaded afresh on each start, so one from an earlier run does not linger when loading
  // fails this time.
  ca_.reset();
  if (store_) {
    auto ca = LoadOrCreateCA(store_->Dir());
    if (!ca.ok()) base::Logf("install server: local CA unavailable: {}", ca.error());
    else ca_ = std::move(ca).value();
  }
  // The handler holds a bare this pointer, so both servers must be gone before the object is; the
  // destructor calls Stop for that reason.
  net::Handler h = [this](net::ResponseWriter& w, net::Request& r) { ServeHTTP(w, r); };
  auto srv = std::make_unique<net::HTTPServer>(h, serverOptions());
  int bound = 0;
  TRY(listenPortRange(*srv, port_, bound));
  // The bound port replaces the configured one only after success. It also survives Stop, so a
  // later Start begins its search there.
  port_ = bound;
  addr_ = fmt::format("0.0.0.0:{}", bound);
  srv->Serve([](const base::Error& err) {
    if (err) base::Logf("install server: {}", err);
  });
  // From here on the server counts as started. The HTTPS failures below are logged and return
  // success, and a further Start does nothing, so HTTPS is tried again only after a Stop.
  srv_ = std::move(srv);
  if (!ca_) return {};
  auto pair = LeafCertificate(*ca_);
  if (!pair.ok()) {
    base::Logf("install server: tls cert: {}", pair.error());
    return {};
  }
  auto tls = net::TLSConfig::FromPEM(pair->chainPEM, pair->keyPEM);
  if (!tls.ok()) {
    base::Logf("install server: tls cert: {}", tls.error());
    return {};
  }
  auto opts = serverOptions();
  opts.TLS = *tls;
  auto hs = std::make_unique<net::HTTPServer>(h, opts);
  // If HTTP had to move from 9891 to 9892, this search starts at 9892, finds it taken and settles
  // on 9893.
  if (auto err = listenPortRange(*hs, httpsPort_, bound)) {
    base::Logf("install server: https: {}", err);
    return {};
  }
  httpsPort_ = bound;
  hs->Serve([](const base::Error& err) {
    if (err) base::Logf("install https server: {}", err);
  });
  httpsSrv_ = std::move(hs);
  httpsRunning_ = true;
  return {};
}

void InstallServer::Stop() {
  // Declared outside the locked block so that the servers are destroyed after mu_ is released,
  // letting a handler that waits for it in Port or HTTPSPort go on. Moving them out also makes a
  // second Stop, such as the destructor's, a no-op.
  std::unique_ptr<net::HTTPServer> plain, tls;
  {
    std::lock_guard lock(mu_);
    plain = std::move(srv_);
    tls = std::move(httpsSrv_);
    httpsRunning_ = false;
    // One deadline for both: downloads still running when it passes are
    // cut by the servers' teardown below.
    auto ctx = base::Context::Background().WithTimeout(kStopDeadline);
    if (plain) (void)plain->Shutdown(ctx);
    if (tls) (void)tls->Shutdown(ctx);
  }
}

std::vector<model::FileRecord> InstallServer::files() const {
  std::vector<model::FileRecord> out;
  if (!store_) return out;
  (void)store_->View([&](const store::State& st) {
    // The records are copied because the state reference is used only inside the View callback;
    // the pages then work on a snapshot without holding up the store.
    out = st.Files;
    return base::Error();
  });
  return out;
}

// Only packages are served to the LAN: other stored files (PKCS#12 files
// with private keys, profiles) never leave the machine this way.
std::optional<model::FileRecord> InstallServer::findIPA(const std::string& id) const {
  std::optional<model::FileRecord> found;
  if (!store_) return found;
  (void)store_->View([&](const store::State& st) {
    for (const auto& f : st.Files)
      if (f.ID == id) {
        // The search ends at the matching ID whatever its kind, so a record of another kind looks
        // the same to callers as an unknown ID and gets a 404.
        if (f.Kind == model::kFileKindIPA) found = f;
        break;
      }
    return base::Error();
  });
  return found;
}

IPAFacts InstallServer::readIPAInfoCached(const std::string& path, const std::string& name) {
  struct stat st{};
  if (path.empty() || base::StatPath(path, st) != 0) return readIPAInfo(path, name);
  int64_t mtime = base::ModTimeNanos(st);
  // Size and modification time are part of the key, so a package replaced at the same path misses
  // the cache and is read again.
  std::string key = fmt::format("{}|{}|{}", path, static_cast<int64_t>(st.st_size), mtime);
  {
    std::lock_guard lock(ipaInfoMu_);
    if (auto it = ipaInfos_.find(key); it != ipaInfos_.end()) return it->second;
  }
  // The package is read without the lock, so a slow one does not block lookups of others. Two
  // requests may then parse the same file at once, which costs time but stores the same entry.
  IPAFacts facts = readIPAInfo(path, name);
  std::lock_guard lock(ipaInfoMu_);
  // Outdated keys are not removed one by one; at 64 entries the whole cache is emptied and refills
  // on demand.
  if (ipaInfos_.size() >= kFactsCacheMax) ipaInfos_.clear();
  ipaInfos_[key] = facts;
  return facts;
}

std::string InstallServer::manifestHost(const net::Request& r) const {
  std::string host = hostWithoutPort(r.Host);
  // On the phone, a loopback name would mean the phone itself, so a page opened on the computer
  // gets the LAN address instead. If there is none, the host stays as it was.
  if (host.empty() || host == "localhost" || host == "127.0.0.1") {
    if (auto lan = FirstLANAddress(); !lan.empty()) return lan;
  }
  return host;
}

std::string InstallServer::manifestURLWithHost(const std::string& host, const std::string& fileID) const {
  int https = HTTPSPort();
  // The port is this server's own, never the one in the request: a page fetched through another
  // port, say 8480, still links to 9891 or its HTTPS counterpart.
  std::string base = https > 0 ? baseForHost("https", host, https) : baseForHost("http", host, Port());
  return base + "/" + fileID + ".plist";
}

std::string InstallServer::manifestURL(const net::Request& r, const std::string& fileID) const {
  return manifestURLWithHost(manifestHost(r), fileID);
}

void InstallServer::ServeHTTP(net::ResponseWriter& w, net::Request& r) {
  std::string_view path = r.Path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return index(w, r);
  if (path == "ca.cer" || path == "ca.crt") return caCert(w, r);
  // The order matters: this test precedes the suffix tests, so a path under "udid/" that ends in
  // ".plist" is not taken for a manifest. A bare "udid" has no slash and falls through to landing,
  // which answers 404 unless a package has that ID.
  if (base::HasPrefix(path, "udid/")) return udid(w, r, path.substr(5));
  if (base::HasSuffix(path, ".plist")) return manifest(w, r, std::string(path.substr(0, path.size() - 6)));
  if (base::HasSuffix(path, ".ipa")) return ipa(w, r, std::string(path.substr(0, path.size() - 4)));
  landing(w, r, std::string(path));
}

void InstallServer::index(net::ResponseWriter& w, net::Request& r) {
  std::string prefix = htmlEscape(installRoutePrefix(r));
  // Looked up once for the whole list, since it may have to walk the network interfaces.
  std::string host = manifestHost(r);
  std::string out =
      "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<title>Vellumar OTA</title>"
      "<style>body{font-family:-apple-system,system-ui,sans-serif;margin:24px;line-height:1.6}"
      "code{word-break:break-all;color:#555}</style></head><body>\n<h1>局域网 OTA 安装</h1>\n";
  if (HTTPSPort() > 0)
    out += "<p>首次使用请先在手机上安装并信任<a href=\"" + prefix +
           "/ca.cer\">Vellumar 韦拉姆局域网根证书</a>，否则 HTTPS 安装会被 iOS 拒绝。</p>\n";
  out += "<ul>\n";
  bool any = false;
  for (const auto& f : files()) {
    if (f.Kind != model::kFileKindIPA) continue;
    any = true;
    out += "<li><a href=\"" + prefix + "/" + htmlEscape(f.ID) + "\">" + htmlEscape(f.Name) + "</a> — <code>" +
           htmlEscape(itmsServicesLink(manifestURLWithHost(host, f.ID))) + "</code></li>\n";
  }
  if (!any) out += "<li>暂无 .ipa 文件，请先在控制台“上传”中上传构建。</li>\n";
  out += "</ul>\n</body></html>\n";
  writeHTML(w, out);
}

void InstallServer::landing(net::ResponseWriter& w, net::Request& r, const std::string& id) {
  auto f = findIPA(id);
  if (!f) return net::Error(w, "404 page not found", 404);
  std::string prefix = htmlEscape(installRoutePrefix(r));
  std::string name = htmlEscape(f->Name);
  std::string out =
      "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<title>安装 " + name + "</title>"
      "<style>body{font-family:-apple-system,system-ui,sans-serif;background:#f5f5f7;margin:0;padding:24px}"
      ".card{max-width:420px;margin:40px auto;background:#fff;border-radius:16px;padding:28px;text-align:center}"
      ".btn{display:inline-block;background:#111;color:#fff;padding:12px 36px;border-radius:999px;"
      "text-decoration:none;font-size:17px;margin:16px 0}.tip{color:#888;font-size:13px}</style></head><body>\n"
      "<div class=\"card\">\n<h2>" + name + "</h2>\n<p>" + htmlEscape(humanSize(f->Size)) + "</p>\n"
      "<a class=\"btn\" href=\"" + htmlEscape(itmsServicesLink(manifestURL(r, f->ID))) + "\">立即安装</a>\n";
  if (HTTPSPort() > 0)
    out += "<p class=\"tip\">首次安装前请先<a href=\"" + prefix +
           "/ca.cer\">下载并信任 Vellumar 韦拉姆局域网根证书</a>，然后在「设置 → 通用 → 关于本机 → "
           "证书信任设置」中启用完全信任。</p>\n";
  out += "<p class=\"tip\">如无法安装，请确认设备与电脑在同一局域网，并已在“设置 → 通用 → VPN与设备管理”中信任开发者证书。</p>\n"
         "</div>\n</body></html>\n";
  writeHTML(w, out);
}

void InstallServer::manifest(net::ResponseWriter& w, net::Request& r, const std::string& id) {
  auto f = findIPA(id);
  if (!f) return net::Error(w, "404 page not found", 404);
  IPAFacts facts = readIPAInfoCached(f->Path, f->Name);
  std::string url = manifestURL(r, f->ID);
  // Swaps the six characters of ".plist" for ".ipa", so the package is fetched with the same
  // scheme, host and port as the manifest: ".../file_1.plist" becomes ".../file_1.ipa".
  url = url.substr(0, url.size() - 6) + ".ipa";
  using profile::EscapeXML;
  std::string out = std::string(profile::kPlistPrologue) +
                    "<plist version=\"1.0\">\n<dict>\n  <key>items</key>\n  <array>\n    <dict>\n"
                    "      <key>assets</key>\n      <array>\n        <dict>\n"
                    "          <key>kind</key><string>software-package</string>\n"
                    "          <key>url</key><string>" + EscapeXML(url) + "</string>\n"
                    "        </dict>\n      </array>\n"
                    "      <key>metadata</key>\n      <dict>\n"
                    "        <key>bundle-identifier</key><string>" + EscapeXML(facts.bundleID) + "</string>\n"
                    "        <key>bundle-version</key><string>" + EscapeXML(facts.build) + "</string>\n"
                    "        <key>kind</key><string>software</string>\n"
                    "        <key>title</key><string>" + EscapeXML(facts.title) + "</string>\n"
                    "      </dict>\n    </dict>\n  </array>\n</dict>\n</plist>\n";
  w.Header().Set("Content-Type", "application/xml; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(out);
}

void InstallServer::ipa(net::ResponseWriter& w, net::Request& r, const std::string& id) {
  auto f = findIPA(id);
  struct stat st{};
  // The record may outlive its file, so the path is checked on each request; a missing file, a
  // directory or an unknown ID gets the same 404.
  if (!f || f->Path.empty() || base::StatPath(f->Path, st) != 0 || !S_ISREG(st.st_mode))
    return net::Error(w, "404 page not found", 404);
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", net::AttachmentDisposition(f->Name));
  // The file system is rooted at the package's own folder and ServeFile gets just the base name.
  // It also answers range and conditional requests, so no status is written here.
  auto fs = net::DirFS(base::DirName(f->Path));
  net::ServeFile(w, r, *fs, base::BaseName(f->Path));
}

void InstallServer::caCert(net::ResponseWriter& w, net::Request&) {
  // Takes a copy under mu_ and releases the lock before writing, so a slow client does not hold up
  // the other getters.
  std::string pem = CACertPEM();
  if (pem.empty()) return net::Error(w, "local CA unavailable", 404);
  w.Header().Set("Content-Type", "application/x-x509-ca-cert");
  w.Header().Set("Content-Disposition", "inline; filename=\"Vellumar-LAN-CA.cer\"");
  // Keeps a browser from reusing a stored copy of the root after the CA has changed.
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(pem);
}

}  // namespace vellumar::install
