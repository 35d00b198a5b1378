// A small engine stand-in for tests: an HTTP server on 127.0.0.1 that
// answers canned replies per "METHOD /path" and records every request.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "testutil/http_pool.h"
#include "testutil/port.h"

namespace vellumar::cli::testing {

inline int freePort() { return testutil::FreeLoopbackPort(); }

struct Recorded {
  std::string method, path, body, contentType, fallbackHeader;
  std::string target;  // the path with its query as sent
};

struct Reply {
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
};

// Requests are handled on the server's own threads while the test calls the methods from its
// thread, so routes and records are shared under mu_. Routes can be added or replaced while the
// server runs.
class FakeEngine {
 public:
  using Fn = std::function<Reply(const httplib::Request&)>;

  FakeEngine() {
    testutil::UseTestDefaults(srv_, CPPHTTPLIB_THREAD_POOL_COUNT);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      // The route's function is copied under the lock and called after it is released, so it may
      // block, or call on() or requests(), without deadlocking on mu_.
      Fn fn;
      {
        std::lock_guard lk(mu_);
        // Recording comes before the route lookup, so requests that end in the 404 are recorded
        // too.
        requests_.push_back(Recorded{req.method, req.path, req.body, req.get_header_value("Content-Type"),
                                     req.get_header_value("X-Vellumar-Fallback-Account"), req.target});
        // The key must match exactly and holds no query: "GET /apps" also answers a request for
        // /apps?limit=5.
        auto it = routes_.find(req.method + " " + req.path);
        if (it != routes_.end()) fn = it->second;
        else fn = otherwise_;
      }
      Reply r = fn ? fn(req) : Reply{404, R"({"code":"NOT_FOUND","error":"no route","message":"no route"})"};
      res.status = r.status;
      for (const auto& [k, v] : r.headers) res.set_header(k, v);
      res.set_content(r.body, "application/json; charset=utf-8");
    };
    srv_.Get(".*", handler);
    srv_.Post(".*", handler);
    srv_.Put(".*", handler);
    srv_.Delete(".*", handler);
    srv_.Patch(".*", handler);
    // Binding before the thread starts fixes the port, so url() and port() need no lock.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    // listen_after_bind() blocks until stop(), hence the separate thread.
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // The wait is bounded, so a server that fails to start cannot hang the test here.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!srv_.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  // stop() makes the listening thread return; joining it must come before the members it uses are
  // destroyed.
  ~FakeEngine() {
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void on(const std::string& methodPath, Fn fn) {
    std::lock_guard lk(mu_);
    routes_[methodPath] = std::move(fn);
  }
  void reply(const std::string& methodPath, int status, std::string body) {
    on(methodPath, [status, body](const httplib::Request&) { return Reply{status, body}; });
  }
  // The reply of every request no route names (default: 404).
  void otherwise(Fn fn) {
    std::lock_guard lk(mu_);
    otherwise_ = std::move(fn);
  }
  // Returns a copy, so the caller can walk it while further requests arrive.
  std::vector<Recorded> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  httplib::Server& server() { return srv_; }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Fn> routes_;
  Fn otherwise_;
  std::vector<Recorded> requests_;
};

}  // namespace vellumar::cli::testing
