// The console's UDID page (udid_sessions.cpp): the handler family of the
// LAN addresses, the USB probe and the UDID capture sessions, and the state
// a session reads as.
#pragma once

#include "base/time.h"
#include "engine/core/context.h"
#include "model/device.h"

namespace vellumar::engine {

// A session as the API reports it: "WAITING" past its expiry reads
// "EXPIRED".
model::UDIDSession effectiveUDIDSessionState(base::Time now, model::UDIDSession s);

// LAN addresses, attached devices and the capture sessions: create, list,
// read, complete by hand, cancel, delete, clear.
class UDIDSessionHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  void handleLANAddresses(net::ResponseWriter& w, net::Request& r);
  void handleIDevices(net::ResponseWriter& w, net::Request& r);
  void handleUDIDList(net::ResponseWriter& w, net::Request& r);
  void handleUDIDCreate(net::ResponseWriter& w, net::Request& r);
  void handleUDIDClear(net::ResponseWriter& w, net::Request& r);
  void handleUDIDGet(net::ResponseWriter& w, net::Request& r);
  void handleUDIDComplete(net::ResponseWriter& w, net::Request& r);
  void handleUDIDCancel(net::ResponseWriter& w, net::Request& r);
  void handleUDIDDelete(net::ResponseWriter& w, net::Request& r);
};

}  // namespace vellumar::engine
