# Sourced by the window tests under wine.
#
# Wine keeps a session (its server, desktop and services) a moment after
# its last program ends, and the next wine program joins it. A window made
# then lands on a desktop opened for an earlier display (a registry change
# has none; a previous run's virtual display is gone): sized for a 1024x768
# screen, or not made at all (CreateWindowExW fails with 1400). So the tests
# wait for the session to end after every wine program they run.
#
#   wine_settle <wine-run>   waits up to 60 s; non-zero when it is still up
#
# The prefix is the one wine-run uses: WINEPREFIX when set, else the build's
# own beside wine-run.
wine_settle() {
  local prefix="${WINEPREFIX:-$(cd "$(dirname "$1")" && pwd)/wineprefix}" server
  server="$(command -v wineserver || echo /usr/lib/wine/wineserver)"
  WINEPREFIX="$prefix" timeout 60 "$server" -w
}

# Wine's own dialog font has no Chinese; where a CJK font is installed the
# screenshots show the Chinese half of a message readably.
#
#   wine_cjk_dialog_font <wine-run>
wine_cjk_dialog_font() {
  fc-list 2>/dev/null | grep -q "WenQuanYi Micro Hei" || return 0
  local f
  for f in Tahoma "MS Shell Dlg" "Microsoft Sans Serif"; do
    "$1" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$f" /t REG_SZ /d "WenQuanYi Micro Hei" /f \
      >/dev/null 2>&1 || true
  done
  wine_settle "$1"
}
