#!/usr/bin/env bash
# The desktop window under wine on a virtual display, where no WebView2
# runtime exists, and with a registered runtime whose loader is missing,
# fails at once, fails later or never answers (the loader stand-in):
#  - each failure: the window opens (dark canvas when the theme is dark,
#    light otherwise), the message box names the console's address and the
#    reason, and the program ends with 3 after "startup" and "shutdown";
#  - a web view still starting: closing the window ends the program with 0
#    after "shutdown", its web view data folder made;
#  - the program is a 64-bit GUI program importing only Windows' own DLLs.
#
#   window_host_test.sh <wine-run> <desktop_win32_host.exe> <loader stand-in.dll> <screenshot folder>
set -euo pipefail
wine="$1" host="$2" standin="$3" shots="$4"
here="$(cd "$(dirname "$0")" && pwd)"
for tool in xvfb-run xdotool import convert; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup --windows installs it)"; exit 1; }
done
mkdir -p "$shots"
tmp="$(mktemp -d)"
theme_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize'
runtime_key='HKCU\Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
cleanup() {
  "$wine" reg delete "$theme_key" /v AppsUseLightTheme /f >/dev/null 2>&1 || true
  "$wine" reg delete "$runtime_key" /f >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail=0
check() {  # name, condition text, command...
  local name="$1" what="$2"
  shift 2
  "$@" || { echo "FAIL($name): $what"; fail=1; }
}

bash "$here/pe_check.sh" "$host" || fail=1

# Wine's own dialog font has no Chinese; where a CJK font is installed the
# screenshots show the Chinese half of the message readably.
if fc-list 2>/dev/null | grep -q "WenQuanYi Micro Hei"; then
  for f in Tahoma "MS Shell Dlg" "Microsoft Sans Serif"; do
    "$wine" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$f" /t REG_SZ /d "WenQuanYi Micro Hei" /f >/dev/null 2>&1
  done
fi

# A copy of the host in a folder of its own, with or without the loader.
app="$tmp/app"
mkdir -p "$app"
cp "$host" "$app/desktop_win32_host.exe"

run() {  # name, theme, windows wanted, key, then the environment of the run
  local name="$1" theme="$2" want="$3" key="$4"
  shift 4
  local light=1
  [ "$theme" = dark ] && light=0
  "$wine" reg add "$theme_key" /v AppsUseLightTheme /t REG_DWORD /d "$light" /f >/dev/null 2>&1
  shot="$shots/desktop-win32-$name.png"
  env "$@" xvfb-run -a -s "-screen 0 1600x1000x24" "$here/window_box.sh" "$shot" "$want" "$key" \
    "$wine" "$app/desktop_win32_host.exe" "http://127.0.0.1:8483/" "Z:$tmp/webview" 2>&1 |
    tr -d '\r' >"$tmp/run" || true
  sed "s/^/  $name: /" "$tmp/run"
  want_canvas="24,24,27"
  [ "$theme" = light ] && want_canvas="255,255,255"
  # The canvas just inside the window's top-left corner.
  local px='p{60,60}'
  got="$(convert "$shot" -format "%[fx:round(255*$px.r)],%[fx:round(255*$px.g)],%[fx:round(255*$px.b)]" info:)"
  check "$name" "canvas is $got, not $want_canvas" test "$got" = "$want_canvas"
  check "$name" "startup and shutdown not both called" grep -qx startup "$tmp/run"
  check "$name" "startup and shutdown not both called" grep -qx shutdown "$tmp/run"
}

no_runtime() {  # name, theme, reason, environment...
  local name="$1" theme="$2" reason="$3"
  shift 3
  run "$name" "$theme" 2 Return "$@"
  check "$name" "exit code is not 3" grep -qx 'exit 3' "$tmp/run"
  check "$name" "window and box not both up" test "$(grep -cx 'window: Vellumar 韦拉姆' "$tmp/run")" -eq 2
  check "$name" "reason '$reason' not logged" grep -qF "web view: $reason" "$tmp/run"
}

no_runtime no-runtime-dark dark "WebView2 Runtime not installed" VELLUMAR_STANDIN_MODE=
no_runtime no-runtime-light light "WebView2 Runtime not installed" VELLUMAR_STANDIN_MODE=

"$wine" reg add "$runtime_key" /v pv /t REG_SZ /d 120.0.2210.91 /f >/dev/null 2>&1
no_runtime no-loader dark "WebView2Loader.dll not found in Z:" VELLUMAR_STANDIN_MODE=
cp "$standin" "$app/WebView2Loader.dll"
no_runtime broken-runtime light "environment: HRESULT 0x80004005" VELLUMAR_STANDIN_MODE=fail
no_runtime runtime-fails-later dark "environment: HRESULT 0x80070002" VELLUMAR_STANDIN_MODE=fail-later

run closed light 1 alt+F4 VELLUMAR_STANDIN_MODE=pending
check closed "exit code is not 0" grep -qx 'exit 0' "$tmp/run"
check closed "no message box" test "$(grep -cx 'window: Vellumar 韦拉姆' "$tmp/run")" -eq 1
check closed "web view data folder not made" test -d "$tmp/webview"
exit "$fail"
