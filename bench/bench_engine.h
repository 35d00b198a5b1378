// An engine the benchmarks run in process, in demo mode, on a data folder
// holding a state they built, with the small helpers its clients share.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "engine/core/server.h"
#include "json/record.h"
#include "store/state.h"
#include "store/store.h"

namespace vellumar::bench {

inline bool have(const char* prog) {
  return std::system((std::string("command -v ") + prog + " >/dev/null 2>&1").c_str()) == 0;
}

inline double mib(size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct Engine {
  std::unique_ptr<store::Store> st;
  std::unique_ptr<engine::Server> eng;
  int port = 0;
  double stateMB = 0;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  ~Engine() {
    if (eng) (void)eng->Stop(base::Context::Background().WithTimeout(std::chrono::seconds(5)));
  }
};

// Writes state into dir as its state document, opens it and starts an
// engine on a free loopback port.
inline bool start(Engine& e, const std::string& dir, const store::State& state) {
  ::mkdir(dir.c_str(), 0700);
  {
    auto text = json::Marshal(state);
    if (!text.ok()) return false;
    std::ofstream(dir + "/state.json", std::ios::binary | std::ios::trunc) << *text;
    e.stateMB = mib(text->size());
  }
  auto st = store::Open(dir);
  if (!st.ok()) {
    std::fprintf(stderr, "open state: %s\n", st.error().message().c_str());
    return false;
  }
  e.st = std::move(st).value();
  e.eng = engine::Server::New(e.st.get(), true, "127.0.0.1:0", dir + "/no-ui");
  if (auto err = e.eng->Start()) {
    std::fprintf(stderr, "engine start: %s\n", err.message().c_str());
    return false;
  }
  std::string addr = e.eng->ListenAddr();
  e.port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
  return true;
}

}  // namespace vellumar::bench
