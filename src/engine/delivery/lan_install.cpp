// The engine's LAN install server: made with the engine, started and
// stopped with it, and the registration of devices that a UDID capture
// page reports.
#include "engine/core/server.h"
#include "engine/signing/signing_services.h"
#include "install/install_server.h"

namespace vellumar::engine {

namespace {

class lanInstallHost : public InstallHost {
 public:
  explicit lanInstallHost(store::Store* st) : srv_(st) {}
  base::Error Start() override { return srv_.Start(); }
  void Stop() override { srv_.Stop(); }
  int Port() const override { return srv_.Port(); }
  int HTTPSPort() const override { return srv_.HTTPSPort(); }
  void ServeHTTP(net::ResponseWriter& w, net::Request& r) override { srv_.ServeHTTP(w, r); }
  install::InstallServer& server() { return srv_; }

 private:
  install::InstallServer srv_;
};

}  // namespace

void Server::installLANServer() {
  if (!Store) return;
  auto host = std::make_shared<lanInstallHost>(Store);
  host->server().OnUDIDCaptured = [this](const base::Context& ctx, const std::string& udid,
                                         const std::string& name) { return registerCapturedDevice(ctx, udid, name); };
  SetInstallServer(host);
}

base::Result<std::string> Server::registerCapturedDevice(const base::Context& ctx, const std::string& udid,
                                                         const std::string& name) {
  if (IsDemo()) return std::string();
  auto backend = resolveDeviceBackend(*this, nullptr, false);
  // No account that can register devices: the device stays local.
  if (!backend.ok()) return std::string();
  auto id = backend->add(ctx, name, udid, "IOS");
  if (!id.ok()) return id.error();
  syncCache.invalidate({"devices"});
  return *id;
}

}  // namespace vellumar::engine
