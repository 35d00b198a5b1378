#!/usr/bin/env bash
# The desktop window under wine on a virtual display, where no WebView2
# runtime exists: the window opens (dark canvas when the theme is dark, light
# otherwise), the message box names the console's address, and the program
# ends with 3 after saying "startup" and then "shutdown".
#
#   window_host_test.sh <wine-run> <desktop_win32_host.exe> <screenshot folder>
set -euo pipefail
wine="$1" host="$2" shots="$3"
here="$(cd "$(dirname "$0")" && pwd)"
for tool in xvfb-run xdotool import convert; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup --windows installs it)"; exit 1; }
done
mkdir -p "$shots"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
fail=0
theme_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize'

for theme in dark light; do
  light=1; [ "$theme" = dark ] && light=0
  "$wine" reg add "$theme_key" /v AppsUseLightTheme /t REG_DWORD /d "$light" /f >/dev/null 2>&1
  shot="$shots/desktop-win32-no-runtime-$theme.png"
  xvfb-run -a -s "-screen 0 1600x1000x24" "$here/window_box.sh" "$shot" 2 \
    "$wine" "$host" "http://127.0.0.1:8483/" 2>&1 | tr -d '\r' >"$out/run" || true
  cat "$out/run"
  grep -q '^exit 3$' "$out/run" || { echo "FAIL($theme): exit code is not 3"; fail=1; }
  [ "$(grep -c '^window: Vellumar 韦拉姆$' "$out/run")" -eq 2 ] || { echo "FAIL($theme): window and box not both up"; fail=1; }
  grep -q '^startup$' "$out/run" && grep -q '^shutdown$' "$out/run" ||
    { echo "FAIL($theme): startup or shutdown not called"; fail=1; }
  grep -q 'web view: WebView2 Runtime not installed' "$out/run" || { echo "FAIL($theme): reason not logged"; fail=1; }
  # The canvas just inside the window's top-left corner.
  want="srgb(24,24,27)"; [ "$theme" = light ] && want="srgb(255,255,255)"
  got="$(convert "$shot" -format '%[pixel:p{60,60}]' info:)"
  [ "$got" = "$want" ] || { echo "FAIL($theme): canvas $got, want $want"; fail=1; }
done
"$wine" reg delete "$theme_key" /v AppsUseLightTheme /f >/dev/null 2>&1 || true
exit "$fail"
