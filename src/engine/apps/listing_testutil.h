// Shared by the version-listing tests: a stored app with versions and
// localizations, multipart bodies, the files of a folder, and a live
// engine wired to the stateful App Store Connect fake.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/engine_testutil.h"
#include "fakes/fake_asc.h"
#include "fakes/keys.h"

namespace vellumar::engine::testing {

inline constexpr char kListingBoundary[] = "----vellumarListingBoundary7";

struct formPart {
  std::string name, fileName, data;
};

inline std::string multipartForm(const std::vector<formPart>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += std::string("--") + kListingBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.fileName.empty()) out += "; filename=\"" + p.fileName + "\"\r\nContent-Type: application/octet-stream";
    out += "\r\n\r\n" + p.data + "\r\n";
  }
  return out + "--" + kListingBoundary + "--\r\n";
}

inline std::vector<std::pair<std::string, std::string>> formHeaders() {
  return {{"Content-Type", std::string("multipart/form-data; boundary=") + kListingBoundary}};
}

inline std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The MD5 of data as the md5sum tool prints it (32 hex digits).
inline std::string md5sumOf(const std::string& data) {
  std::string path = ::testing::TempDir() + "/md5sum_input_" + std::to_string(::getpid());
  writeFile(path, data);
  std::string out;
  if (FILE* p = ::popen(("md5sum " + path).c_str(), "r")) {
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  std::remove(path.c_str());
  return out.substr(0, 32);
}

// An .ipa made by Python's zipfile and plistlib (binary Info.plist) at
// path; empty version or build leave their key out.
inline void writePythonIPA(const std::string& path, const std::string& bundleID, const std::string& version,
                           const std::string& build) {
  std::string plist = "{'CFBundleIdentifier': '" + bundleID + "'";
  if (!version.empty()) plist += ", 'CFBundleShortVersionString': '" + version + "'";
  if (!build.empty()) plist += ", 'CFBundleVersion': '" + build + "'";
  plist += "}";
  std::string cmd = "python3 -c \"import plistlib, zipfile; z = zipfile.ZipFile('" + path +
                    "', 'w', zipfile.ZIP_DEFLATED); z.writestr('Payload/App.app/Info.plist', plistlib.dumps(" + plist +
                    ", fmt=plistlib.FMT_BINARY)); z.writestr('Payload/App.app/App', b'\\x00' * 4096); z.close()\"";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

inline model::Localization storedLocalization(std::string id, std::string locale) {
  model::Localization l;
  l.ID = std::move(id);
  l.Locale = std::move(locale);
  return l;
}

// App "100" (known to App Store Connect under that id, bundle com.a) with
// version "ver_1" 1.0 (localization loc_1, en-US) and version "ver_2"
// 1.1 (localization loc_2, en-US).
inline void addListingApp(store::State& st) {
  model::App app;
  app.ID = "100";
  app.Name = "Alpha";
  app.BundleID = "com.a";
  app.Platform = "IOS";
  for (auto [vid, vs, lid] : {std::tuple{"ver_1", "1.0", "loc_1"}, std::tuple{"ver_2", "1.1", "loc_2"}}) {
    model::Version v;
    v.ID = vid;
    v.AppID = "100";
    v.VersionString = vs;
    v.Platform = "IOS";
    v.State = "PREPARE_FOR_SUBMISSION";
    v.Localizations.push_back(storedLocalization(lid, "en-US"));
    app.Versions.push_back(v);
  }
  st.Apps.push_back(app);
}

// A live engine on the stateful fake, signed in with an API key; the fake
// knows app 100 and its version 1.0 as "asv1".
class LiveListing : public ::testing::Test {
 protected:
  LiveListing() : ts(initial()), h(false, ts.get(), false) {
    ts.setSecret("acct1", fakes::GenerateECPKCS8(), "");
    h.eng->ASCBaseURL = asc.BaseURL();
    asc.EnableState();
    asc.Put("apps", "100", {{"bundleId", "com.a"}, {"name", "Alpha"}});
    asc.Put("appStoreVersions", "asv1", {{"versionString", "1.0"}, {"platform", "IOS"}},
            {{"app", fakes::FakeASC::To("apps", "100")}});
  }
  static store::State initial() {
    store::State st;
    addActiveAccount(st, "acct1", std::string(model::kModeAPIKey));
    addListingApp(st);
    return st;
  }
  fakes::FakeASC asc;
  TestStore ts;
  Harness h;
};

}  // namespace vellumar::engine::testing
