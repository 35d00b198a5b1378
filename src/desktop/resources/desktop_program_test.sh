#!/usr/bin/env bash
# vellumar-desktop.exe under wine on a virtual display:
#  - where no WebView2 runtime exists, with 8480 taken, the engine listens
#    on 8481, answers /api/health and serves the console (to chromium) from
#    the console copy in the data folder, while the window and its message
#    box are up; the box names http://127.0.0.1:8481/; answering it ends the
#    program with 3 and stops the engine;
#  - with a runtime installed for the user (the stand-in as its library,
#    its web view still starting): the window opens alone, the engine
#    answers; a second start on the same data folder brings that window
#    forward and ends with 0 at once; closing the window ends the program
#    with 0 and stops the engine;
#  - the session ending (wine's own logoff: WM_QUERYENDSESSION, then
#    WM_ENDSESSION) while an upload is still arriving: the same bounded stop
#    as a close runs before the program answers, which ends with 1 as the
#    stop cut the upload off; state.json is whole with the upload received
#    before, and after the next start no partial file is left;
#  - a data folder `vellumar web` holds: a box saying so in both languages,
#    exit 1;
#  - all of 8480-8483 taken: a box with "start engine: no free engine port"
#    and exit 1;
#  - a data folder that cannot be made: a box with "open store:" and exit 1;
#  - the program is a 64-bit GUI program importing only Windows' own DLLs.
#
#   desktop_program_test.sh <wine-run> <vellumar-desktop.exe> <vellumar.exe> <library stand-in.dll> <screenshot folder>
set -euo pipefail
wine="$1" exe="$2" cli="$3" standin="$4" shots="$5"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/wine_session.sh"
for tool in xvfb-run xdotool import convert curl chromium python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done
mkdir -p "$shots"
tmp="$(mktemp -d)"
listeners=()
cleanup() {
  for p in "${listeners[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail=0
check() {
  local name="$1" what="$2"
  shift 2
  "$@" || { echo "FAIL($name): $what"; fail=1; }
}

# Where a runtime installed for the user would be, in this prefix.
prefix="${WINEPREFIX:-$(cd "$(dirname "$wine")" && pwd)/wineprefix}"
edge="$prefix/drive_c/users/$(id -un)/AppData/Local/Microsoft/EdgeWebView"
runtime_key='HKCU\Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
unstage() {
  "$wine" reg delete "$runtime_key" /f >/dev/null 2>&1 || true
  wine_settle "$wine" || true
  rm -rf "$edge"
}
trap 'unstage; cleanup' EXIT
unstage

bash "$here/pe_check.sh" "$exe" || fail=1
wine_cjk_dialog_font "$wine"

# Holds a loopback port until killed; returns once it is listening. As the
# engine does, it may take a port that a test before left in TIME_WAIT.
hold() {
  python3 -c 'import socket,sys,time
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(); print("up", flush=True)
while True: time.sleep(3600)' "$1" >"$tmp/hold-$1" &
  listeners+=($!)
  for _ in $(seq 1 100); do grep -q up "$tmp/hold-$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "could not hold port $1"; exit 1
}

# What a run starts: the program, or another command line.
program=()
run() {  # name, windows wanted, key, then the environment of the run
  local name="$1" want="$2" key="$3"
  shift 3
  local cmd=("$wine" "$exe")
  [ "${#program[@]}" -gt 0 ] && cmd=("${program[@]}")
  env "$@" xvfb-run -a -s "-screen 0 1600x1000x24" "$here/window_box.sh" "$shots/desktop-program-$name.png" \
    "$want" "$key" "${cmd[@]}" 2>&1 | tr -d '\r' >"$tmp/run" || true
  # The next run starts a wine session of its own (wine_session.sh).
  wine_settle "$wine" || echo "  $name: wine session still up after 60 s"
  sed "s/^/  $name: /" "$tmp/run"
}

home="$tmp/home"
hold 8480
while_up="curl -fsS --max-time 10 http://127.0.0.1:8481/api/health >'$tmp/health' &&
  chromium --headless --no-sandbox --disable-gpu --dump-dom http://127.0.0.1:8481/ >'$tmp/dom' 2>/dev/null &&
  ls -d '$home'/ui-*/index.html >'$tmp/ui'"
run no-runtime 2 Return VELLUMAR_HOME="Z:$home" VELLUMAR_DEMO=1 WINDOW_BOX_WHILE_UP="$while_up"
check no-runtime "exit code is not 3" grep -qx 'exit 3' "$tmp/run"
check no-runtime "engine not on 8481" grep -q 'engine listening on http://127.0.0.1:8481' "$tmp/run"
check no-runtime "health, console or console copy missing while up" grep -qx 'check while up: ok' "$tmp/run"
check no-runtime "health reply" grep -q '"status": *"ok"' "$tmp/health"
check no-runtime "console not served" grep -qi '<div id="app"' "$tmp/dom"
check no-runtime "window and box not both up" test "$(grep -cx 'window: Vellumar 韦拉姆' "$tmp/run")" -eq 2
check no-runtime "engine still answers after exit" bash -c "! curl -fsS --max-time 5 http://127.0.0.1:8481/api/health"

# A runtime installed for the user, as its installer leaves it: the record
# in the user's registry and the version folder in the user's local
# application data.
mkdir -p "$edge/Application/120.0.2210.91/EBWebView/x64"
cp "$standin" "$edge/Application/120.0.2210.91/EBWebView/x64/EmbeddedBrowserWebView.dll"
"$wine" reg add "$runtime_key" /v pv /t REG_SZ /d 120.0.2210.91 /f >/dev/null 2>&1
wine_settle "$wine" || true
# While the window is up: the engine answers, and a second start on the
# same data folder brings the window forward and ends with 0.
while_up="curl -fsS --max-time 10 http://127.0.0.1:8481/api/health >'$tmp/health' &&
  { VELLUMAR_HOME='Z:$home' timeout 60 '$wine' '$exe' >'$tmp/second' 2>&1; echo \"exit \$?\" >>'$tmp/second'; }"
rm -f "$tmp/health"
run second-start 1 alt+F4 VELLUMAR_HOME="Z:$home" VELLUMAR_DEMO=1 VELLUMAR_STANDIN_MODE=pending \
  VELLUMAR_WEBVIEW_TIMEOUT=600 WINDOW_BOX_WHILE_UP="$while_up"
tr -d '\r' <"$tmp/second" | sed 's/^/  second-start (the second): /'
check second-start "exit code is not 0" grep -qx 'exit 0' "$tmp/run"
check second-start "not the window alone" test "$(grep -cx 'window: Vellumar 韦拉姆' "$tmp/run")" -eq 1
check second-start "health reply" grep -q '"status": *"ok"' "$tmp/health"
check second-start "the second start did not end with 0" grep -qx 'exit 0' "$tmp/second"
check second-start "the second start did not bring the window forward" \
  grep -q 'already running: brought its window forward' "$tmp/second"
check second-start "engine still answers after exit" bash -c "! curl -fsS --max-time 5 http://127.0.0.1:8481/api/health"

# The session ends while an upload trickles in (a kept one landed first).
home2="$tmp/home-session"
printf 'a certificate\n' >"$tmp/kept.cer"
head -c 3000000 /dev/urandom >"$tmp/big.ipa"
while_up="curl -fsS --max-time 30 -F 'file=@$tmp/kept.cer' http://127.0.0.1:8481/api/files >'$tmp/kept' &&
  { curl -sS --limit-rate 40K -F 'file=@$tmp/big.ipa' http://127.0.0.1:8481/api/files >/dev/null 2>&1 & } &&
  for _ in \$(seq 1 300); do ls '$home2/files' | grep -q '_big.ipa\$' && break; sleep 0.1; done &&
  ls '$home2/files' | grep -q '_big.ipa\$' && '$wine' wineboot --end-session"
run end-session 1 alt+F4 VELLUMAR_HOME="Z:$home2" VELLUMAR_DEMO=1 VELLUMAR_STANDIN_MODE=pending \
  VELLUMAR_WEBVIEW_TIMEOUT=600 WINDOW_BOX_WHILE_UP="$while_up"
check end-session "no upload arriving when the session ended" grep -qx 'check while up: ok' "$tmp/run"
check end-session "exit code is not 1 (a stop that cut a request)" grep -qx 'exit 1' "$tmp/run"
check end-session "the end of session did not stop the engine" \
  grep -q 'window: the session is ending; stopping the engine' "$tmp/run"
check end-session "the cut request not said once" \
  test "$(grep -c '引擎未能在 5 秒内停止.*requests still running were cut off' "$tmp/run")" -eq 1
kept_id="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["data"]["file"]["id"])' "$tmp/kept" 2>/dev/null)"
whole() {  # state.json reads as JSON and records the kept upload
  python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); sys.exit(0 if any(f["id"]==sys.argv[2] for f in d["files"]) else 1)' \
    "$home2/state.json" "$kept_id"
}
check end-session "state.json not whole, or without the upload received before" whole
run next-start 1 alt+F4 VELLUMAR_HOME="Z:$home2" VELLUMAR_DEMO=1 VELLUMAR_STANDIN_MODE=pending \
  VELLUMAR_WEBVIEW_TIMEOUT=600
check next-start "exit code is not 0" grep -qx 'exit 0' "$tmp/run"
check next-start "a partial upload is left: $(ls "$home2/files" | tr '\n' ' ')" bash -c "! ls '$home2/files' | grep -q '_big.ipa\$'"
check next-start "the upload received before is gone" bash -c "ls '$home2/files' | grep -q '^${kept_id}_kept.cer\$'"
check next-start "state.json not whole after the next start" whole

# `vellumar web` holds the data folder: no window to bring forward, a box.
program=(bash -c '"$1" "$2" web --addr 127.0.0.1:8490 --no-open >"$3/web" 2>&1 & w=$!
  for _ in $(seq 1 300); do curl -fsS --max-time 2 http://127.0.0.1:8490/api/health >/dev/null 2>&1 && break; sleep 0.2; done
  "$1" "$4"; rc=$?; kill "$w"; wait "$w"; exit "$rc"' web "$wine" "$cli" "$tmp" "$exe")
run in-use 1 Return VELLUMAR_HOME="Z:$home" VELLUMAR_DEMO=1
program=()
check in-use "exit code is not 1" grep -qx 'exit 1' "$tmp/run"
check in-use "not said in Chinese" grep -qF "Vellumar 已在运行：数据文件夹 Z:$home" "$tmp/run"
check in-use "not said in English" grep -qF "Vellumar is already running: the data folder Z:$home" "$tmp/run"
unstage

for p in 8481 8482 8483; do hold "$p"; done
run no-port 1 Return VELLUMAR_HOME="Z:$home" VELLUMAR_DEMO=1
check no-port "exit code is not 1" grep -qx 'exit 1' "$tmp/run"
check no-port "no 'start engine: no free engine port'" grep -q 'start engine: no free engine port' "$tmp/run"

: >"$tmp/a-file"
run no-store 1 Return VELLUMAR_HOME="Z:$tmp/a-file/home" VELLUMAR_DEMO=1
check no-store "exit code is not 1" grep -qx 'exit 1' "$tmp/run"
check no-store "no 'open store:'" grep -q 'open store: ' "$tmp/run"
exit "$fail"
