// Inspection of stored files (file_inspect.cpp): the handler family of the
// inspection, the file panel's combined description and the export of a
// PKCS#12 file's key. The inspection other families use is in
// delivery_services.h.
#pragma once

#include "engine/core/context.h"

namespace vellumar::engine {

// Inspection, info and key export of one stored file.
class FileInspectHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  void handleFileInspect(net::ResponseWriter& w, net::Request& r);
  void handleFileInfo(net::ResponseWriter& w, net::Request& r);
  void handleFileExportKey(net::ResponseWriter& w, net::Request& r);
};

}  // namespace vellumar::engine
