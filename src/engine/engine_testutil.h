// The engine tests' shared harness: an engine (in process or on a real
// loopback socket), a state store on a temporary data folder, a reply
// helper, and the environment guard. Every handler family's tests use it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/file.h"
#include "engine/core/server.h"
#include "fakes/fake_asc.h"
#include "fakes/keys.h"
#include "json/record.h"
#include "json/value.h"
#include "net/test_http_client.h"
#include "store/state.h"
#include "store/store.h"
#include "testutil/env.h"
#include "testutil/temp_dir.h"

namespace vellumar::engine::testing {

using testutil::EnvGuard;

inline std::string tempDir(const std::string& name) { return testutil::NewTestDir(name); }

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// A data folder holding the given state (no slow demo seed), secrets of
// certificates and profiles included, with the store opened on it; removed
// afterwards.
class TestStore {
 public:
  explicit TestStore(const store::State& initial = {}) : dir_(tempDir("engine-store")) {
    auto text = json::Marshal(initial);
    EXPECT_TRUE(text.ok());
    if (text.ok()) writeFile(dir_ + "/state.json", *text);
    auto s = store::Open(dir_);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
    if (s.ok()) store_ = std::move(s).value();
    // The records' secret members (PKCS#12 files, profile contents) are no
    // part of their JSON form; put them in through the store.
    if (store_ && (!initial.Certificates.empty() || !initial.Profiles.empty())) {
      auto err = store_->Mutate([&](store::State& st) {
        st.Certificates = initial.Certificates;
        st.Profiles = initial.Profiles;
        return base::Error();
      });
      EXPECT_FALSE(err) << err.message();
    }
  }
  ~TestStore() {
    store_.reset();
    (void)base::RemoveAll(dir_);
  }
  TestStore(const TestStore&) = delete;
  TestStore& operator=(const TestStore&) = delete;

  store::Store* get() const { return store_.get(); }
  store::Store* operator->() const { return store_.get(); }
  const std::string& dir() const { return dir_; }
  store::State snapshot() const { return store_->Snapshot(); }
  // Makes every later save fail (a folder stands where the temporary file
  // is written), or lets saves succeed again.
  void breakSaves(bool broken) {
    std::string tmp = dir_ + "/state.json.tmp";
    if (broken) {
      EXPECT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    } else {
      ::rmdir(tmp.c_str());
    }
  }
  void setSecret(const std::string& accountID, std::string p8, std::string cookies, std::string trust = "") {
    auto err = store_->SetAccountSecret(accountID, model::AccountSecret{std::move(p8), std::move(cookies), std::move(trust)});
    EXPECT_FALSE(err) << err.message();
  }

 private:
  std::string dir_;
  std::unique_ptr<store::Store> store_;
};

// One record in each of three synced lists (cert_1, app_1, file_1): what
// an account switch must or must not empty.
inline void addSyncedRecords(store::State& st) {
  st.Certificates.push_back({});
  st.Certificates.back().ID = "cert_1";
  st.Apps.push_back({});
  st.Apps.back().ID = "app_1";
  st.Files.push_back({});
  st.Files.back().ID = "file_1";
}

// An active account of the given mode ("apikey", "web", "free") in st,
// with team T1; an "apikey" account also gets key and issuer ids (its .p8
// goes in through TestStore::setSecret once the store is open).
inline model::Account addActiveAccount(store::State& st, const std::string& id, const std::string& mode) {
  model::Account a;
  a.ID = id;
  a.Mode = mode;
  a.AppleID = id + "@example.com";
  a.TeamID = "T1";
  if (mode == model::kModeAPIKey) {
    a.KeyID = "KEY" + id;
    a.IssuerID = "ISSUER-" + id;
  }
  st.Accounts.push_back(a);
  st.ActiveAccountID = id;
  return a;
}

struct Reply {
  int status = 0;
  net::HeaderMap header;
  std::string body;
  json::Value json() const {
    auto v = json::Parse(body);
    return v.ok() ? *v : json::Value();
  }
  // The reply's "data" member.
  json::Value data() const {
    auto v = json();
    const json::Value* d = v.find("data");
    return d ? *d : json::Value();
  }
  std::string message() const { return json()["message"].stringOr(""); }
};

// How a Harness is built, named at the call site:
//   Harness h({.store = ts.get(), .demo = false});        // live mode, in process
//   Harness h({.socket = true, .store = ts.get()});       // demo mode, over a socket
struct HarnessOptions {
  // Makes a positional {true, st, false} a compile error: options go by name.
  struct byName {
    explicit byName() = default;
  } byName_{};
  // Called over a real listening socket on 127.0.0.1 (start() opens it);
  // false: in process, no socket. Unrelated to the engine's live mode.
  bool socket = false;
  // The state store (none: the engine runs without one).
  store::Store* store = nullptr;
  // Demo mode (true) or live mode against App Store Connect (false).
  bool demo = true;
  // The console's folder.
  std::string ui = "/nonexistent-ui";
};

// One engine, called either in process (no socket) or over a real
// listening socket on 127.0.0.1.
class Harness {
 public:
  explicit Harness(HarnessOptions o = {}) : socket_(o.socket) {
    eng = Server::New(o.store, o.demo, o.socket ? "127.0.0.1:0" : "127.0.0.1:8480", std::move(o.ui));
  }
  void start() {
    if (!socket_) return;
    auto err = eng->Start();
    ASSERT_FALSE(err) << err.message();
    auto addr = eng->ListenAddr();
    port_ = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
  }
  ~Harness() {
    if (eng) (void)eng->Stop(base::Context::Background().WithTimeout(std::chrono::seconds(5)));
  }
  int port() const { return socket_ ? port_ : 8480; }
  std::string hostport() const { return "127.0.0.1:" + std::to_string(port()); }

  // "{hp}" and "{port}" in header values become the engine's address.
  Reply call(const std::string& method, const std::string& target,
             std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& body = "") {
    bool hasHost = false;
    for (auto& [k, v] : headers) {
      if (k == "Host") hasHost = true;
      size_t pos;
      while ((pos = v.find("{hp}")) != std::string::npos) v.replace(pos, 4, hostport());
      while ((pos = v.find("{port}")) != std::string::npos) v.replace(pos, 6, std::to_string(port()));
    }
    if (!hasHost) headers.insert(headers.begin(), {"Host", hostport()});
    Reply out;
    if (!socket_) {
      net::HeaderMap h;
      for (const auto& [k, v] : headers) h.Add(k, v);
      auto rep = net::ServeInProcess(eng->Handler(), method, target, h, body);
      out.status = rep.status;
      out.header = rep.header;
      out.body = rep.body;
      return out;
    }
    net::testing::RawConn c(port_);
    std::string req = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "Connection: close\r\n";
    if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    EXPECT_TRUE(c.send(req));
    auto rep = c.read(method == "HEAD");
    EXPECT_TRUE(rep.ok) << method << " " << target;
    out.status = rep.status;
    for (const auto& [k, v] : rep.headers) out.header.Add(k, v);
    out.body = rep.body;
    return out;
  }
  Reply get(const std::string& target) { return call("GET", target); }
  Reply send(const std::string& method, const std::string& target, const std::string& body) {
    return call(method, target, {{"Content-Type", "application/json"}}, body);
  }

  std::unique_ptr<Server> eng;

 private:
  bool socket_;
  int port_ = 0;
};

// App "100" of a live test, whose local id is its App Store Connect id:
// what liveAppState stores and putLiveApp puts at the fake.
//   liveAppState({.name = "Batch", .bundleID = "com.example.batch",
//                 .versions = {liveAppVersion("ver_1", "1.2")}})
struct liveAppSpec {
  std::string name = "Example";
  std::string bundleID = "com.example.app";
  std::string primaryLocale;
  std::vector<model::Version> versions;
};

// A stored iOS version of app "100".
inline model::Version liveAppVersion(std::string id, std::string versionString,
                                     std::vector<model::Localization> localizations = {}) {
  model::Version v;
  v.ID = std::move(id);
  v.AppID = "100";
  v.VersionString = std::move(versionString);
  v.Platform = "IOS";
  v.Localizations = std::move(localizations);
  return v;
}

// The app as stored (platform IOS).
inline model::App liveApp(const liveAppSpec& spec) {
  model::App a;
  a.ID = "100";
  a.Name = spec.name;
  a.BundleID = spec.bundleID;
  a.Platform = "IOS";
  a.PrimaryLocale = spec.primaryLocale;
  a.Versions = spec.versions;
  return a;
}

// The state a live test starts from: an active API-key account "acct1"
// (its key goes in with connectLive once the store is open) and the app.
inline store::State liveAppState(const liveAppSpec& spec = {}) {
  store::State st;
  addActiveAccount(st, "acct1", std::string(model::kModeAPIKey));
  st.Apps.push_back(liveApp(spec));
  return st;
}

// Connects a live test's engine to the fake: acct1's key goes in through
// the store, and asc answers for App Store Connect.
inline void connectLive(TestStore& ts, Harness& h, const fakes::FakeASC& asc) {
  ts.setSecret("acct1", fakes::GenerateECPKCS8(), "");
  h.eng->ASCBaseURL = asc.BaseURL();
}

// The app on the stateful fake, the first of its versions (if any) known
// there as remoteVersionID.
inline void putLiveApp(fakes::FakeASC& asc, const liveAppSpec& spec, const std::string& remoteVersionID) {
  asc.EnableState();
  asc.Put("apps", "100", {{"bundleId", spec.bundleID}, {"name", spec.name}});
  if (spec.versions.empty()) return;
  asc.Put("appStoreVersions", remoteVersionID,
          {{"versionString", spec.versions.front().VersionString}, {"platform", "IOS"}},
          {{"app", fakes::FakeASC::To("apps", "100")}});
}

// The state document as saved, byte for byte.
inline std::string stateFile(const TestStore& ts) {
  std::ifstream f(ts.dir() + "/state.json", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs fn(0) … fn(n-1) on n threads released together, and waits for all.
template <class F>
void together(int n, F fn) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < n) std::this_thread::yield();
      fn(i);
    });
  for (auto& t : threads) t.join();
}

// Waits until cond holds or the limit passes; cond's last answer.
template <class F>
bool waitUntil(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One request a handler must refuse, and how.
struct refusedCall {
  std::string method, path, body;  // body "" sends none
  int status;
  std::string message;
};
// Sends each call and checks its status and message.
inline void expectRefused(Harness& h, const std::vector<refusedCall>& calls) {
  for (const auto& c : calls) {
    auto rep = c.body.empty() ? h.call(c.method, c.path) : h.send(c.method, c.path, c.body);
    EXPECT_EQ(rep.status, c.status) << c.method << " " << c.path << " " << rep.body;
    EXPECT_EQ(rep.message(), c.message) << c.method << " " << c.path;
  }
}

// Names of the two runs of a test fixture parameterised on bool "over a
// socket", HarnessOptions::socket (each test file declares its own such
// fixture):
//   INSTANTIATE_TEST_SUITE_P(Transport, MyBoth, ::testing::Values(false, true), transportName);
inline std::string transportName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Live" : "InProcess";
}

}  // namespace vellumar::engine::testing
