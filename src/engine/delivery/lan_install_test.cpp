/*
 * Starts the engine twice over one store and checks that the install server's certificate and key
 * files appear on the first start and keep the same bytes on the second, and that the index page
 * is served under /install/ with the LAN address in its links.
 */
#include <sys/stat.h>

#include "engine/engine_testutil.h"
#include "install/local_ca.h"
#include "testutil/port.h"

namespace vellumar::engine {
namespace {

using namespace testing;

// Permission bits only; -1 when the file cannot be read, which matches no expected mode.
int modeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// The record has no path or bytes, which is enough for the index page to list it.
store::State withPackage() {
  store::State st;
  model::FileRecord f;
  f.ID = "file_0a1b2c3d";
  f.Name = "Demo.ipa";
  f.Kind = "ipa";
  st.Files.push_back(f);
  return st;
}

TEST(LANInstall, EngineStartMakesTheCAOnceAndServesPrefixedPages) {
  int port = testutil::FreeLoopbackPort();
  EnvGuard env({{"VELLUMAR_INSTALL_PORT", std::to_string(port).c_str()},
                {"VELLUMAR_INSTALL_HTTPS_PORT", std::to_string(testutil::FreeLoopbackPort()).c_str()},
                {"VELLUMAR_LAN_HOST", "192.168.1.20"}});
  TestStore ts(withPackage());
  // Certificates and keys alternate, so odd positions are the keys, expected at 0600.
  const char* names[] = {install::kCACertFile, install::kCAKeyFile, install::kLeafCertFile, install::kLeafKeyFile};
  std::string first[4];
  {
    Harness h({.socket = true, .store = ts.get(), .demo = true});
    h.start();
    for (int i = 0; i < 4; i++) {
      std::string path = base::JoinPath(ts.dir(), names[i]);
#ifndef _WIN32  // Windows has no such modes; the folder's ACL stands in for them
      EXPECT_EQ(modeOf(path), i % 2 ? 0600 : 0644) << names[i];
#endif
      auto bytes = base::ReadFile(path);
      ASSERT_TRUE(bytes.ok()) << names[i];
      first[i] = *bytes;
    }
    EXPECT_EQ(h.eng->installPort(), port);
    auto index = h.get("/install/");
    ASSERT_EQ(index.status, 200);
    EXPECT_NE(index.body.find("href=\"/install/file_0a1b2c3d\""), std::string::npos) << index.body;
    EXPECT_NE(index.body.find("href=\"/install/ca.cer\""), std::string::npos);
    // The address is percent-encoded because it sits inside another link.
    EXPECT_NE(index.body.find("https%3A%2F%2F192.168.1.20%3A"), std::string::npos) << "the install port, not the engine's";
  }
  // The first harness is already destroyed, which frees the ports both share.
  Harness again({.socket = true, .store = ts.get(), .demo = true});
  again.start();
  for (int i = 0; i < 4; i++) {
    auto bytes = base::ReadFile(base::JoinPath(ts.dir(), names[i]));
    EXPECT_EQ(bytes.ok() ? *bytes : "", first[i]) << names[i] << " is reused";
  }
}

}  // namespace
}  // namespace vellumar::engine
