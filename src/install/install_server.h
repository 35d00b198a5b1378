// The LAN install server: lets an iPhone or iPad on the local network
// install a stored .ipa over the air (index, landing page, manifest,
// package, root certificate) and hosts the UDID capture pages. It listens on
// all addresses on a plain-HTTP port and, when the local CA can issue a
// server certificate, on an HTTPS port; the engine also hands it every
// request under "/install/" with X-Install-Prefix set.
//
// An InstallServer is safe for concurrent use: mu_ guards the listeners,
// ports and CA; the package-facts cache and the issued UDID challenges have
// locks of their own. File records and sessions belong to the state store
// and are only read here (completion changes sessions through the store).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "install/local_ca.h"
#include "model/device.h"
#include "net/http.h"

namespace vellumar::net {
class HTTPServer;
}
namespace vellumar::store {
class Store;
}

namespace vellumar::install {

inline constexpr int kDefaultInstallPort = 9891;

// A port setting: the decimal number at the start of the trimmed text when it
// lies in 1..65534, else fallback.
int parsePortSetting(std::string_view text, int fallback);

// VELLUMAR_LAN_HOST when set, else the first IPv4 address of an up,
// non-loopback interface that is neither loopback nor link-local; "" when
// none.
std::string FirstLANAddress();
// The host of a Host header without its port and IPv6 brackets.
std::string hostWithoutPort(std::string_view host);
// scheme "://" host (bracketed when it holds ":") ":" port.
std::string baseForHost(std::string_view scheme, std::string_view host, int port);
// "itms-services://?action=download-manifest&url=" + the escaped address.
std::string itmsServicesLink(std::string_view manifestURL);
// & < > ' " as entities.
std::string htmlEscape(std::string_view text);
// "1.0 KB" and the like (powers of 1024).
std::string humanSize(int64_t n);
// The X-Install-Prefix header without trailing "/"; "" unless it is a path
// of safe characters ("/" first, then letters, digits, "/", "-", "_", ".",
// "~"), so a prefix can never turn a link into a script.
std::string installRoutePrefix(const net::Request& r);
// Scheme and host a device used to reach this request (forwarded headers
// first), without a trailing "/".
std::string installBaseURL(const net::Request& r);
// A JSON string literal safe inside an HTML <script>: "<", U+2028 and
// U+2029 escaped too.
std::string scriptString(std::string_view text);

// 200 with an HTML page.
void writeHTML(net::ResponseWriter& w, const std::string& body);

// The facts a manifest needs of one package.
struct IPAFacts {
  std::string bundleID;
  std::string build;
  std::string title;
};
// From the first decodable Payload/<name>.app/Info.plist; defaults
// ("com.example.app", "1", fileName) otherwise.
IPAFacts readIPAInfo(const std::string& path, const std::string& fileName);

// A device's reply to the enrolment profile: a CMS signed message whose
// content is a property list of the attributes and the challenge. The
// signature is verified with the signer certificate the reply carries; a
// reply that is not such a message, or does not verify, is an error.
struct DeviceReply {
  std::string challenge;
  std::map<std::string, std::string> attributes;  // UDID, DEVICE_NAME, ...
};
base::Result<DeviceReply> ParseDeviceReply(std::string_view body);

// (context, UDID, device name) → remote device id ("" when none).
using UDIDCapturedFunc =
    std::function<base::Result<std::string>(const base::Context&, const std::string&, const std::string&)>;

class InstallServer {
 public:
  // Reads the port settings; nothing listens yet. st must outlive the server.
  explicit InstallServer(store::Store* st);
  ~InstallServer();
  InstallServer(const InstallServer&) = delete;
  InstallServer& operator=(const InstallServer&) = delete;

  // Set before Start; called by the capture pages without any lock held.
  UDIDCapturedFunc OnUDIDCaptured;

  std::string Addr() const;
  // The HTTP port: configured before Start, bound after (Stop leaves it).
  int Port() const;
  // 0 unless the HTTPS listener runs, else its port.
  int HTTPSPort() const;
  // The root certificate (PEM); "" without a CA.
  std::string CACertPEM() const;

  // Opens the listeners (port search from the configured ports). A second
  // call while running does nothing. Only a failed HTTP listener fails.
  base::Error Start();
  // Shuts both listeners down within about 2 s, even with slow downloads.
  void Stop();

  void ServeHTTP(net::ResponseWriter& w, net::Request& r);

 private:
  std::optional<model::FileRecord> findIPA(const std::string& id) const;
  std::vector<model::FileRecord> files() const;
  IPAFacts readIPAInfoCached(const std::string& path, const std::string& name);
  std::string manifestHost(const net::Request& r) const;
  std::string manifestURLWithHost(const std::string& host, const std::string& fileID) const;
  std::string manifestURL(const net::Request& r, const std::string& fileID) const;

  void index(net::ResponseWriter& w, net::Request& r);
  void landing(net::ResponseWriter& w, net::Request& r, const std::string& id);
  void manifest(net::ResponseWriter& w, net::Request& r, const std::string& id);
  void ipa(net::ResponseWriter& w, net::Request& r, const std::string& id);
  void caCert(net::ResponseWriter& w, net::Request& r);

  // ---- udid_pages.cpp: the UDID capture pages ----
  void udid(net::ResponseWriter& w, net::Request& r, std::string_view rest);
  void udidPage(net::ResponseWriter& w, net::Request& r, const model::UDIDSession& s, const std::string& prefix);
  void udidProfile(net::ResponseWriter& w, net::Request& r, const std::string& id, const std::string& prefix);
  void udidStatus(net::ResponseWriter& w, const model::UDIDSession& s);
  void udidManual(net::ResponseWriter& w, net::Request& r, const std::string& id, const std::string& prefix);
  void udidCallback(net::ResponseWriter& w, net::Request& r, const std::string& id, const std::string& prefix);
  struct completion {
    int status = 0;  // 0: done
    std::string message;
  };
  completion completeUDIDSession(const base::Context& ctx, const std::string& id, const std::string& udid,
                                 const std::string& name, const std::string& product, const std::string& serial,
                                 const std::string& version);
  void rememberChallenge(const std::string& sessionID, const std::string& challenge);
  bool challengeIssued(const std::string& sessionID, const std::string& challenge) const;

  store::Store* store_;

  mutable std::mutex mu_;
  std::string addr_;                     // guarded by mu_
  std::unique_ptr<net::HTTPServer> srv_;       // guarded by mu_
  std::unique_ptr<net::HTTPServer> httpsSrv_;  // guarded by mu_
  int port_ = kDefaultInstallPort;       // guarded by mu_
  int httpsPort_ = kDefaultInstallPort + 1;  // guarded by mu_
  bool httpsRunning_ = false;            // guarded by mu_
  std::optional<LocalCA> ca_;            // guarded by mu_

  std::mutex ipaInfoMu_;
  std::map<std::string, IPAFacts> ipaInfos_;  // guarded by ipaInfoMu_

  mutable std::mutex challengeMu_;
  // The last challenges served per session, oldest first.
  std::map<std::string, std::vector<std::string>> challenges_;  // guarded by challengeMu_
};

}  // namespace vellumar::install
