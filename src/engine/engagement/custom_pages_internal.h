// Custom product page pieces shared by the page handlers and the pages made
// from a version.
#pragma once

#include <string>
#include <string_view>

#include "apple/asc.h"
#include "base/context.h"
#include "base/error.h"

namespace vellumar::engine {

// A page's public link while App Store Connect has not given one: the local
// form names the stored app id, the remote form App Store Connect's.
std::string localPageLink(std::string_view storeBase, std::string_view appID, std::string_view pageID);
std::string remotePageLink(std::string_view storeBase, std::string_view remoteAppID, std::string_view pageID);

// A page made on App Store Connect: its id (the local one when the reply
// names none) and link; on failure err, answered behind failPrefix. The
// page exists remotely even then when created is set (a failed visibility
// switch).
struct createdPage {
  std::string id, url;
  std::string_view failPrefix;
  base::Error err;
  bool created = false;
};
// Creates the page, then hides it when it is not to be visible.
createdPage createRemotePage(const base::Context& ctx, const apple::ASC& api, const std::string& remoteAppID,
                             const std::string& name, const std::string& localID, const std::string& bodyURL,
                             bool visible, const std::string& storeBase);

}  // namespace vellumar::engine
