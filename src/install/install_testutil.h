// Shared pieces of the install server's tests: a store on a temporary data
// folder, a shell runner for the independent tools (curl, openssl, Python)
// and an .ipa written by Python's zipfile and plistlib.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "base/file.h"
#include "install/install_server.h"
#include "store/state.h"
#include "store/store.h"
#include "testutil/env.h"
#include "testutil/port.h"
#include "testutil/temp_dir.h"

namespace vellumar::install::testing {

struct Ran {
  int code = -1;
  std::string out;
};

// Runs a shell command, stdout and stderr together.
inline Ran run(const std::string& cmd) {
  Ran r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = ::pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// An .ipa made by Python's zipfile with an XML Info.plist from plistlib;
// its executable holds extraBytes of random data besides (a package of a
// real size).
inline void writePythonIPA(const std::string& path, const std::string& bundleID, const std::string& build,
                           const std::string& displayName, size_t extraBytes = 0) {
  std::string py =
      "import os,plistlib,zipfile,sys\n"
      "info={'CFBundleIdentifier':sys.argv[2],'CFBundleVersion':sys.argv[3],'CFBundleShortVersionString':'1.0',"
      "'CFBundleDisplayName':sys.argv[4],'CFBundleName':'Plain'}\n"
      "with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED) as z:\n"
      "  z.writestr('Payload/Demo.app/Info.plist',plistlib.dumps(info))\n"
      "  z.writestr('Payload/Demo.app/Demo',b'\\xcf\\xfa\\xed\\xfe'+b'x'*4096+os.urandom(int(sys.argv[5])))\n";
  auto r = run("python3 -c " + shellQuote(py) + " " + shellQuote(path) + " " + shellQuote(bundleID) + " " +
               shellQuote(build) + " " + shellQuote(displayName) + " " + std::to_string(extraBytes));
  ASSERT_EQ(r.code, 0) << r.out;
}

// A store on a new data folder; files added through it are stored records.
class TestData {
 public:
  TestData() : dir_(testutil::NewTestDir("install")) {
    // An empty state, not the demo seed.
    EXPECT_FALSE(base::WriteFile(base::JoinPath(dir_, "state.json"), "{}", 0600));
    auto s = store::Open(dir_);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
    if (s.ok()) store_ = std::move(s).value();
  }
  ~TestData() {
    store_.reset();
    (void)base::RemoveAll(dir_);
  }
  store::Store* get() const { return store_.get(); }
  const std::string& dir() const { return dir_; }

  // A stored file record over path.
  model::FileRecord addFile(const std::string& id, const std::string& name, const std::string& kind,
                            const std::string& path) {
    model::FileRecord f;
    f.ID = id;
    f.Name = name;
    f.Kind = kind;
    auto size = base::FileSize(path);
    f.Size = size.ok() ? static_cast<int64_t>(*size) : 0;
    f.Path = path;
    f.CreatedAt = base::Time::Now();
    auto err = store_->Mutate([&](store::State& st) {
      st.Files.insert(st.Files.begin(), f);
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message();
    return f;
  }

 private:
  std::string dir_;
  std::unique_ptr<store::Store> store_;
};

}  // namespace vellumar::install::testing
