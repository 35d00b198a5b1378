// The `web` command: serves the web console, hosting an engine in this
// process when none answers at the listen address.
#include "base/env.h"
#include "base/strings.h"
#include "cli/cli.h"
#include "cli/client.h"
#include "cli/errors.h"
#include "cli/flags.h"
#include "cli/io.h"
#include "cli/options.h"

namespace vellumar::cli {

base::Error cmdWeb(const Args& args) {
  FlagSet fs("web");
  std::string* addr = fs.String("addr", "127.0.0.1:8480", "监听地址");
  std::string* listen = fs.String("listen", "", "监听地址（--addr 别名）");
  fs.String("ui", "", "外部 Web UI 目录（留空使用内嵌 UI）");
  fs.String("data", "", "状态目录");
  fs.Bool("demo", base::getenvCompatUntrimmed("DEMO") != "0", "演示模式");
  fs.String("log-level", "info", "日志级别");
  fs.Bool("no-open", false, "不自动打开浏览器");
  auto pr = parse(fs, args);
  if (!pr.ok()) return usageErr("{}", pr.error());
  (void)addr;
  (void)listen;
  return ExitErrorf(9, "web: engine hosting is not available in this build");
}

}  // namespace vellumar::cli
