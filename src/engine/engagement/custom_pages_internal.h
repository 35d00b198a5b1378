// Custom product page pieces shared by the page handlers and the pages made
// from a version.
#pragma once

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

// The app's page of this name at App Store Connect: found there (made by a
// lost reply, or on the website) and adopted, else created; *created tells
// which. Needs kit.remoteApp() done.
base::Result<apple::ASCResource> createPageOnce(remoteWrite& kit, const std::string& appID, const std::string& name,
                                                bool* created);

// Shows or hides the page at App Store Connect, then in the store; false
// when the request was answered (the failure, with the steps done).
bool setPageVisible(remoteWrite& kit, const std::string& appID, const std::string& pageID, bool visible);

}  // namespace vellumar::engine
