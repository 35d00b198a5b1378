// Custom product page pieces shared by the page handlers and the pages made
// from a version.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "apple/asc.h"
#include "base/result.h"
#include "engine/core/remote_write.h"

namespace vellumar::engine {

// A page's public link while App Store Connect has not given one: the local
// form names the stored app id, the remote form App Store Connect's.
std::string localPageLink(std::string_view storeBase, std::string_view appID, std::string_view pageID);
std::string remotePageLink(std::string_view storeBase, std::string_view remoteAppID, std::string_view pageID);

// A page's visibility as App Store Connect lists it (visible unless it says
// otherwise).
bool pageVisible(const apple::ASCResource& page);
// The API path of a page.
std::string pagePath(std::string_view pageID);

// What a page creation may adopt besides a page an earlier attempt made
// and stored: with visible, one of that visibility; fromVersion (a page
// that gets a version and texts of its own), nothing else.
struct pageAdoption {
  std::optional<bool> visible;
  bool fromVersion = false;
};

// The app's page of this name at App Store Connect: one found there that
// adopt allows is adopted, any other refused with 409 (nothing sent), else
// created; *created tells which. Needs kit.remoteApp() done.
base::Result<apple::ASCResource> createPageOnce(remoteWrite& kit, EngineContext& eng, const std::string& appID,
                                                const std::string& name, pageAdoption adopt, bool* created);

// Shows or hides the page at App Store Connect, then in the store; false
// when the request was answered (the failure, with the steps done).
bool setPageVisible(remoteWrite& kit, const std::string& appID, const std::string& pageID, bool visible);

}  // namespace vellumar::engine
