// The live side of the metadata import and of the translation: content
// pushed to App Store Connect before anything changes locally.
#include "engine/core/server.h"
#include "engine/media/metadata_archive.h"

namespace vellumar::engine {

base::Error Server::pushMetadataImportRemote(const base::Context&, const metadataImportSet&, const model::App&,
                                             const model::Version&, std::string& prefix, metadataRemoteIDs&) {
  prefix = "App Store Connect 导入本地化失败：";
  return base::Error::New("live metadata import is not available in this build");
}

base::Error Server::pushMetadataIAPTextsRemote(const base::Context&, const metadataImportSet&, const model::App&) {
  return base::Error::New("live metadata import is not available in this build");
}

base::Error Server::pushTranslatedLocalizations(const base::Context&, const model::App&, const model::Version&,
                                                const std::vector<model::Localization>&) {
  return base::Error::New("live translation push is not available in this build");
}

base::Error Server::uploadCopiedScreenshots(const base::Context&, const model::App&, const model::Version&,
                                            const std::vector<screenshotUpload>&, std::vector<std::string>&) {
  return base::Error::New("live screenshot copy is not available in this build");
}

}  // namespace vellumar::engine
