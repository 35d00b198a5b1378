// Shared by the version-listing tests: a stored app with versions and
// localizations, multipart bodies, the files of a folder, and a live
// engine wired to the stateful App Store Connect fake.
#pragma once

#include <dirent.h>
#ifdef _WIN32
#include <fmt/format.h>
#include <openssl/evp.h>
#include <plist/plist.h>
#include <zip.h>
#endif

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

// The MD5 of data as the md5sum tool prints it (32 hex digits); OpenSSL's
// own digest where there is no such tool to run (Windows).
inline std::string md5sumOf(const std::string& data) {
#ifdef _WIN32
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr) != 1) return "";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
#endif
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
#ifdef _WIN32
  // No python3 under wine: the same package put together with libzip and
  // libplist themselves, not with our own writers.
  plist_t info = plist_new_dict();
  plist_dict_set_item(info, "CFBundleIdentifier", plist_new_string(bundleID.c_str()));
  if (!version.empty()) plist_dict_set_item(info, "CFBundleShortVersionString", plist_new_string(version.c_str()));
  if (!build.empty()) plist_dict_set_item(info, "CFBundleVersion", plist_new_string(build.c_str()));
  char* bin = nullptr;
  uint32_t binLen = 0;
  plist_to_bin(info, &bin, &binLen);
  plist_free(info);
  ASSERT_NE(bin, nullptr);
  static std::string plistBytes, exeBytes;  // libzip reads them at zip_close
  plistBytes.assign(bin, binLen);
  plist_to_bin_free(bin);
  exeBytes.assign(4096, '\0');
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr) << err;
  for (auto [name, bytes] : {std::pair<const char*, const std::string*>{"Payload/App.app/Info.plist", &plistBytes},
                             {"Payload/App.app/App", &exeBytes}}) {
    zip_source_t* src = zip_source_buffer(z, bytes->data(), bytes->size(), 0);
    zip_int64_t i = zip_file_add(z, name, src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(i, 0) << zip_strerror(z);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 0);
  }
  ASSERT_EQ(zip_close(z), 0);
  return;
#endif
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
inline liveAppSpec listingApp() {
  liveAppSpec spec{.name = "Alpha", .bundleID = "com.a"};
  for (auto [vid, vs, lid] : {std::tuple{"ver_1", "1.0", "loc_1"}, std::tuple{"ver_2", "1.1", "loc_2"}}) {
    spec.versions.push_back(liveAppVersion(vid, vs, {storedLocalization(lid, "en-US")}));
    spec.versions.back().State = "PREPARE_FOR_SUBMISSION";
  }
  return spec;
}
inline void addListingApp(store::State& st) { st.Apps.push_back(liveApp(listingApp())); }

// A live engine on the stateful fake, signed in with an API key; the fake
// knows app 100 and its version 1.0 as "asv1".
class LiveListing : public ::testing::Test {
 protected:
  LiveListing() : ts(liveAppState(listingApp())), h({.store = ts.get(), .demo = false}) {
    connectLive(ts, h, asc);
    putLiveApp(asc, listingApp(), "asv1");
  }
  fakes::FakeASC asc;
  TestStore ts;
  Harness h;
};

}  // namespace vellumar::engine::testing
