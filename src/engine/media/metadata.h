// The metadata archive's handler family: one version's listing exported as
// an archive (metadata_export.cpp) and an archive imported into a version
// (metadata_import.cpp), sent to App Store Connect first in live mode
// (metadata_push.cpp). The archive's format is metadata_archive.h.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "engine/core/context.h"
#include "model/app.h"

namespace vellumar::engine {

class remoteWrite;         // core/remote_write.h
struct metadataImportSet;  // media/metadata_archive.h

class MetadataHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

  // (locale, position among the locale's screenshots) -> remote screenshot id.
  using metadataRemoteIDs = std::map<std::pair<std::string, size_t>, std::string>;
  // (locale, display type) -> the App Store Connect set its screenshots went to.
  using metadataRemoteSets = std::map<std::pair<std::string, std::string>, std::string>;

 private:
  void handleMetadataExport(net::ResponseWriter& w, net::Request& r);
  void handleMetadataImport(net::ResponseWriter& w, net::Request& r);

  // Live import before any local change: version fields, then texts, then
  // screenshots (each phase done before the next; at most four calls at
  // once, the first failure cancelling its phase), sent through kit. A
  // failure comes with the reply prefix of its phase; ids and setIDs hold
  // what App Store Connect took before it. setIDs may name sets beforehand
  // (an empty id): they are found too, though nothing is sent to them.
  base::Error pushMetadataImportRemote(remoteWrite& kit, const metadataImportSet& set, const model::App& app,
                                       const model::Version& ver, std::string& prefix, metadataRemoteIDs& ids,
                                       metadataRemoteSets& setIDs);
  // Live import after the version changed: the in-app purchase texts.
  base::Error pushMetadataIAPTextsRemote(const base::Context& ctx, const metadataImportSet& set, const model::App& app);
};

}  // namespace vellumar::engine
