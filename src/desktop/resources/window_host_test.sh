#!/usr/bin/env bash
# The desktop window under wine on a virtual display, where no WebView2
# runtime exists, and with a runtime staged as an install writes it (its
# record in the user's registry, its version folder in the user's local
# application data) whose library is missing, no library, fails at once,
# fails later or never answers (the stand-in as the runtime's library):
#  - each failure: the window opens (dark canvas when the theme is dark,
#    light otherwise), the message box names the console's address and what
#    happened in both languages, and the program ends with 3 after
#    "startup" and "shutdown"; a runtime that never answers does so once
#    the bound (VELLUMAR_WEBVIEW_TIMEOUT, 3 s here) has passed;
#  - a web view still starting, in either theme, from the installed runtime
#    and from a loader beside the program: closing the window ends the
#    program with 0 after "shutdown", its web view data folder made;
#  - a web view data folder that cannot be made, or no display: no window,
#    the reason told, exit 1 after "shutdown";
#  - the program is a 64-bit GUI program importing only Windows' own DLLs.
#
#   window_host_test.sh <wine-run> <desktop_win32_host.exe> <library stand-in.dll> <screenshot folder>
set -euo pipefail
wine="$1" host="$2" standin="$3" shots="$4"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/wine_session.sh"
for tool in xvfb-run xdotool import convert; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup --windows installs it)"; exit 1; }
done
mkdir -p "$shots"
tmp="$(mktemp -d)"
theme_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize'
runtime_key='HKCU\Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
fail=0
check() {  # name, condition text, command...
  local name="$1" what="$2"
  shift 2
  "$@" || { echo "FAIL($name): $what"; fail=1; }
}
# Every registry change and every run waits for its wine session to end
# (wine_session.sh says why).
settle() {
  wine_settle "$wine" || { echo "FAIL: wine session still up after 60 s"; fail=1; }
}
reg() {
  "$wine" reg "$@" >/dev/null 2>&1 || true
  settle
}
cleanup() {
  reg delete "$theme_key" /v AppsUseLightTheme /f
  reg delete "$runtime_key" /f
  rm -rf "$tmp"
}
trap cleanup EXIT

bash "$here/pe_check.sh" "$host" || fail=1

wine_cjk_dialog_font "$wine"

# A copy of the host in a folder of its own, with or without the loader.
app="$tmp/app"
mkdir -p "$app"
cp "$host" "$app/desktop_win32_host.exe"

run() {  # name, theme, windows wanted, key, web view data folder, then the environment of the run
  local name="$1" theme="$2" want="$3" key="$4" data="$5"
  shift 5
  local light=1
  [ "$theme" = dark ] && light=0
  reg add "$theme_key" /v AppsUseLightTheme /t REG_DWORD /d "$light" /f
  shot="$shots/desktop-win32-$name.png"
  env "$@" xvfb-run -a -s "-screen 0 1600x1000x24" "$here/window_box.sh" "$shot" "$want" "$key" \
    "$wine" "$app/desktop_win32_host.exe" "http://127.0.0.1:8483/" "$data" 2>&1 |
    tr -d '\r' >"$tmp/run" || true
  settle
  sed "s/^/  $name: /" "$tmp/run"
  check "$name" "shutdown not called" grep -qx shutdown "$tmp/run"
}

opened() {  # name, theme: the window came up at its size with the theme's canvas
  local name="$1" theme="$2" px got
  want_canvas="24,24,27"
  [ "$theme" = light ] && want_canvas="255,255,255"
  # The canvas just inside the window's top-left corner, and near its
  # bottom-right one (1280x860 at the top left of the display, clear of
  # the message box in its middle).
  for px in 'p{60,60}' 'p{1200,800}'; do
    got="$(convert "$shot" -format "%[fx:round(255*$px.r)],%[fx:round(255*$px.g)],%[fx:round(255*$px.b)]" info:)"
    check "$name" "canvas at $px is $got, not $want_canvas" test "$got" = "$want_canvas"
  done
  check "$name" "startup not called" grep -qx startup "$tmp/run"
  check "$name" "window not opened in the $theme theme" grep -q "window: open (.*, $theme theme)" "$tmp/run"
}

no_runtime() {  # name, theme, reason, Chinese words, English words, environment...
  local name="$1" theme="$2" reason="$3" zh="$4" en="$5"
  shift 5
  run "$name" "$theme" 2 Return "Z:$tmp/webview" "$@"
  opened "$name" "$theme"
  check "$name" "exit code is not 3" grep -qx 'exit 3' "$tmp/run"
  check "$name" "window and box not both up" test "$(grep -cx 'window: Vellumar 韦拉姆' "$tmp/run")" -eq 2
  check "$name" "reason '$reason' not logged" grep -qF "web view: $reason" "$tmp/run"
  # The box's text is in the log as well.
  check "$name" "message without '$zh'" grep -qF "$zh" "$tmp/run"
  check "$name" "message without '$en'" grep -qF "$en" "$tmp/run"
  check "$name" "message without the address" grep -qF "Open http://127.0.0.1:8483/ in a browser" "$tmp/run"
}

# Where a per-user install of the runtime puts its files, in this prefix.
prefix="${WINEPREFIX:-$(cd "$(dirname "$wine")" && pwd)/wineprefix}"
runtimes="$prefix/drive_c/users/$(id -un)/AppData/Local/Microsoft/EdgeWebView/Application"
version=120.0.2210.91
library="$runtimes/$version/EBWebView/x64/EmbeddedBrowserWebView.dll"
cleanup_runtime() { rm -rf "$prefix/drive_c/users/$(id -un)/AppData/Local/Microsoft/EdgeWebView"; }
trap 'cleanup_runtime; cleanup' EXIT
cleanup_runtime

# Each outcome in both themes where the theme reaches it: the dark path
# makes the window as the light one does.
for theme in dark light; do
  no_runtime "no-runtime-$theme" "$theme" "WebView2 Runtime not installed" "未找到可用的 WebView2 运行时" \
    "No usable WebView2 Runtime was found" VELLUMAR_STANDIN_MODE=
done

reg add "$runtime_key" /v pv /t REG_SZ /d "$version" /f
mkdir -p "$runtimes/$version"
no_runtime registered-without-files dark "no EBWebView" "已登记为已安装，但其文件不在" \
  "is registered as installed, but its files are not in" VELLUMAR_STANDIN_MODE=
mkdir -p "$(dirname "$library")"
printf 'MZ but nothing Windows can map' >"$library"
no_runtime library-unusable light "load C:" "无法加载" "could not be loaded" VELLUMAR_STANDIN_MODE=
cp "$standin" "$library"
no_runtime runtime-fails light "environment: HRESULT 0x80004005" "无法启动网页视图" "could not start the web view" \
  VELLUMAR_STANDIN_MODE=fail
no_runtime runtime-fails-later dark "environment: HRESULT 0x80070002" "无法启动网页视图" \
  "could not start the web view" VELLUMAR_STANDIN_MODE=fail-later
no_runtime never-answers light "no answer from the runtime within 3 s" "没有响应：网页视图迟迟没有启动" \
  "does not answer: the web view never started" VELLUMAR_STANDIN_MODE=pending VELLUMAR_WEBVIEW_TIMEOUT=3 \
  VELLUMAR_STANDIN_RECORD="Z:$tmp/called-never"
check never-answers "environment not asked for" grep -q '^runtime 1 0 ' "$tmp/called-never"

# A web view still starting: closing the window ends the program with 0.
# Dark from the installed runtime, light from a loader beside the program.
for theme in dark light; do
  rm -rf "$tmp/webview" "$tmp/called"
  [ "$theme" = light ] && cp "$standin" "$app/WebView2Loader.dll"
  run "closed-$theme" "$theme" 1 alt+F4 "Z:$tmp/webview" VELLUMAR_STANDIN_MODE=pending \
    VELLUMAR_WEBVIEW_TIMEOUT=600 VELLUMAR_STANDIN_RECORD="Z:$tmp/called"
  opened "closed-$theme" "$theme"
  check "closed-$theme" "exit code is not 0" grep -qx 'exit 0' "$tmp/run"
  check "closed-$theme" "no message box" test "$(grep -cx 'window: Vellumar 韦拉姆' "$tmp/run")" -eq 1
  check "closed-$theme" "web view data folder not made" test -d "$tmp/webview"
  called="runtime 1 0 Z:$tmp/webview"
  [ "$theme" = light ] && called="loader Z:$tmp/webview"
  check "closed-$theme" "environment not asked for as '$called' ($(cat "$tmp/called" 2>/dev/null))" \
    grep -qxF "$called" "$tmp/called"
done
rm -f "$app/WebView2Loader.dll"

# A web view data folder that cannot be made (a file stands where its
# parent goes): no window, a box naming the folder, exit 1.
: >"$tmp/a-file"
run data-folder dark 1 Return "Z:$tmp/a-file/webview" VELLUMAR_STANDIN_MODE=pending
check data-folder "exit code is not 1" grep -qx 'exit 1' "$tmp/run"
check data-folder "window opened" bash -c "! grep -qx startup '$tmp/run'"
check data-folder "no box alone" test "$(grep -cx 'window: Vellumar 韦拉姆' "$tmp/run")" -eq 1
check data-folder "folder not named" grep -q "web view data folder: .*a-file" "$tmp/run"

# No display to put a window on: the reason in the system's words, exit 1,
# and the program ends on its own (its box has nowhere to go either).
{
  env -u DISPLAY VELLUMAR_STANDIN_MODE=pending timeout 60 "$wine" "$app/desktop_win32_host.exe" \
    "http://127.0.0.1:8483/" "Z:$tmp/webview" 2>&1 && echo "exit 0" || echo "exit $?"
} | tr -d '\r' >"$tmp/run"
settle
sed "s/^/  no-display: /" "$tmp/run"
check no-display "exit code is not 1" grep -qx 'exit 1' "$tmp/run"
check no-display "shutdown not called" grep -qx shutdown "$tmp/run"
check no-display "window opened" bash -c "! grep -qx startup '$tmp/run'"
check no-display "reason not in the system's words" grep -q 'create window: [A-Z].* (error [0-9]*)' "$tmp/run"
exit "$fail"
