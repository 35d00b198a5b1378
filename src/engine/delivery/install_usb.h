// The install preflight and the installation over USB of a stored .ipa
// (install_usb.cpp): the handler family. The USB probe other handlers use
// is in delivery_services.h.
#pragma once

#include <string>

#include "base/context.h"
#include "engine/core/context.h"

namespace vellumar::usb {
struct InstallResult;  // usb/usb.h
}  // namespace vellumar::usb

namespace vellumar::engine {

// Whether a stored .ipa can be installed on one device, check by check,
// and its installation over USB, whose outcome is answered in the reply
// rather than as an HTTP error.
class InstallUSBHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  void handleInstallPreflight(net::ResponseWriter& w, net::Request& r);
  void handleInstallUSB(net::ResponseWriter& w, net::Request& r);
  // A USB client like the probe's for this host; InstallIPA under ctx.
  usb::InstallResult runUSBInstall(const base::Context& ctx, const std::string& udid, const std::string& path);
};

}  // namespace vellumar::engine
