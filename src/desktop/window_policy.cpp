/*
 * Holds the decisions of the desktop window that need no window system: which addresses stay,
 * which may leave, where a download is saved, how often the view may restart and what the
 * environment asks for. The functions work on their arguments, the environment and the file
 * system; RestartBudget alone carries state from call to call.
 */
#include "desktop/window_policy.h"

#include <fmt/format.h>

#include "base/env.h"
#include "base/file.h"
#include "base/strings.h"
#include "desktop/window_settings.h"

namespace vellumar::desktop {

bool staysInWindow(std::string_view origin, std::string_view uri) {
  if (base::HasPrefix(uri, "blob:") || base::HasPrefix(uri, "about:") || base::HasPrefix(uri, "data:")) return true;
  // An empty origin is refused explicitly, since it is a prefix of everything and "/x" would
  // otherwise pass.
  if (origin.empty() || !base::HasPrefix(uri, origin)) return false;
  // "http://127.0.0.1:8480" must not let "http://127.0.0.1:84801/" or
  // "http://127.0.0.1:8480.evil.example/" through.
  return uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
         uri[origin.size()] == '#';
}

bool openableExternally(std::string_view uri) {
  std::string lower = base::ToLower(uri.substr(0, 8));
  return base::HasPrefix(lower, "http://") || base::HasPrefix(lower, "https://") || base::HasPrefix(lower, "mailto:");
}

std::string downloadPath(const std::string& dir, std::string_view suggested) {
  // Backslashes become slashes first, so "a\b.txt" is also reduced to "b.txt".
  std::string name = base::BaseName(base::ReplaceAll(suggested, "\\", "/"));
  if (name.empty() || name == "." || name == ".." || name == "/") name = "download.bin";
  std::string stem = name, ext;
  // Only the last dot splits, and not a leading one: "a.tar.gz" becomes "a.tar (1).gz", while
  // ".profile" becomes ".profile (1)".
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  std::string path = base::JoinPath(dir, name);
  for (int i = 1; base::FileExists(path) && i < 100000; i++)
    path = base::JoinPath(dir, fmt::format("{} ({}){}", stem, i, ext));
  return path;
}

// The refused end is counted too. With a limit of 3 and a period of 60 s, ends at 0, 10, 20 and 30
// s give false at the fourth; one at 75 s drops those at 0 and 10, leaving three, and is allowed.
bool RestartBudget::allow(std::chrono::steady_clock::time_point now) {
  while (!ends_.empty() && now - ends_.front() > period_) ends_.pop_front();
  ends_.push_back(now);
  return static_cast<int>(ends_.size()) <= limit_;
}

std::chrono::milliseconds webViewBoundFromEnv() {
  std::string v = base::getenvCompat("WEBVIEW_TIMEOUT");
  WindowSettings defaults;
  // Six digits at most keep std::stol from throwing and the product within a 32-bit long: 999999
  // gives 999999000 ms.
  if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos) return defaults.webViewBound;
  long seconds = std::stol(v);
  return seconds > 0 ? std::chrono::milliseconds(seconds * 1000) : defaults.webViewBound;
}

bool inspectorRequested() {
  // Any other value here, even "0", still leaves the decision to the second variable.
  if (base::Getenv("VELLUMAR_DEBUG").value_or("") == "1") return true;
  return base::Getenv("BRINDLECART_DEBUG").value_or("") == "1";
}

}  // namespace vellumar::desktop
