// The `web` command: serves the web console, hosting an engine in this
// process when none answers at the listen address.
#include <thread>

#include "base/env.h"
#include "base/process.h"
#include "base/socket.h"
#include "base/strings.h"
#include "cli/cli.h"
#include "cli/errors.h"
#include "cli/flags.h"
#include "cli/io.h"
#include "cli/options.h"
#include "cli/web.h"

namespace vellumar::cli {

namespace {

EngineHost& engineHost() {
  static EngineHost h;
  return h;
}

// The host part of "host:port" ("[::1]:80" gives "::1").
std::string listenHost(const std::string& addr) {
  if (base::HasPrefix(addr, "[")) {
    auto close = addr.find(']');
    return close == std::string::npos ? addr : addr.substr(1, close - 1);
  }
  auto colon = addr.rfind(':');
  return colon == std::string::npos ? addr : addr.substr(0, colon);
}

// Only literal loopback addresses (and "localhost") count: a name such as
// "127.example.com" may resolve anywhere.
bool isLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

void setEngineHost(EngineHost host) { engineHost() = std::move(host); }

void openBrowser(const std::string& url) {
  if (!base::OpenURL(url) && !opts.Quiet) writeErr("请手动打开: " + url + "\n");
}

base::Error cmdWeb(const Args& args) {
  FlagSet fs("web");
  std::string* addr = fs.String("addr", "127.0.0.1:8480", "监听地址");
  std::string* listen = fs.String("listen", "", "监听地址（--addr 别名）");
  std::string* ui = fs.String("ui", "", "外部 Web UI 目录（留空使用内嵌 UI）");
  std::string* data = fs.String("data", "", "状态目录");
  bool* demo = fs.Bool("demo", base::getenvCompatUntrimmed("DEMO") != "0", "演示模式");
  fs.String("log-level", "info", "日志级别");
  bool* noOpen = fs.Bool("no-open", false, "不自动打开浏览器");
  bool* allowRemote = fs.Bool("allow-remote", false,
                              "允许监听非回环地址（引擎 API 没有身份验证，局域网内任何人都能操作账号与密钥）");
  auto pr = parse(fs, args);
  if (!pr.ok()) return usageErr("{}", pr.error());

  std::string listenAddr = !listen->empty() ? *listen : !addr->empty() ? *addr : "127.0.0.1:8480";
  // The API has no authentication: on another address it would hand every
  // account, key and /api/shutdown to the network.
  const bool remote = !isLoopbackHost(listenHost(listenAddr));
  if (remote && !*allowRemote) {
    return usageErr("监听地址 {} 不是本机回环地址：引擎 API 没有身份验证；确需对网络开放请加 --allow-remote",
                    listenAddr);
  }
  if (remote) {
    writeErr(fmt::format("warning: --allow-remote：监听地址 {} 不是本机回环地址，引擎 API 没有身份验证，网络上的任何人都能访问它\n",
                         listenAddr));
  }
  std::string url = "http://" + listenAddr;
  auto announce = [](const std::string& line) {
    if (opts.Quiet) return;
    if (opts.JSON) writeErr(line);
    else writeOut(line);
  };

  // The probe is bounded: a program that holds the port and never answers
  // must not keep the command waiting for the client's whole deadline.
  if (engineAnswers(url, std::chrono::seconds(3))) {
    announce("检测到引擎已在运行: " + url + "\n");
    if (!*noOpen) openBrowser(url);
    return {};
  }
  if (!engineHost()) return ExitErrorf(9, "web: 此程序不包含引擎，无法在本进程中启动引擎");
  WebHostRequest req;
  req.addr = listenAddr;
  req.ui = *ui;
  req.data = *data;
  req.demoGiven = fs.IsSet("demo");
  req.demo = *demo;
  bool open = !*noOpen;
  req.onStarted = [&](const std::string& mode, const std::string& dir) {
    announce(fmt::format("引擎已启动: {} (mode={}, data={})\n", url, mode, dir));
    if (open) openBrowser(url);
  };
  return engineHost()(req);
}

}  // namespace vellumar::cli
