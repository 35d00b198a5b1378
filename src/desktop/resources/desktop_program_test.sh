#!/usr/bin/env bash
# vellumar-desktop.exe under wine on a virtual display, where no WebView2
# runtime exists:
#  - with 8480 taken, the engine listens on 8481, answers /api/health and
#    serves the console (to chromium) from the console copy in the data
#    folder, while the window and its message box are up; the box names
#    http://127.0.0.1:8481/; answering it ends the program with 3 and stops
#    the engine;
#  - all of 8480-8483 taken: a box with "start engine: no free engine port"
#    and exit 1;
#  - a data folder that cannot be made: a box with "open store:" and exit 1;
#  - the program is a 64-bit GUI program importing only Windows' own DLLs.
#
#   desktop_program_test.sh <wine-run> <vellumar-desktop.exe> <screenshot folder>
set -euo pipefail
wine="$1" exe="$2" shots="$3"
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

bash "$here/pe_check.sh" "$exe" || fail=1
wine_cjk_dialog_font "$wine"

# Holds a loopback port until killed; returns once it is listening.
hold() {
  python3 -c 'import socket,sys,time
s=socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(); print("up", flush=True)
while True: time.sleep(3600)' "$1" >"$tmp/hold-$1" &
  listeners+=($!)
  for _ in $(seq 1 100); do grep -q up "$tmp/hold-$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "could not hold port $1"; exit 1
}

run() {  # name, windows wanted, then the environment of the run
  local name="$1" want="$2"
  shift 2
  env "$@" xvfb-run -a -s "-screen 0 1600x1000x24" "$here/window_box.sh" "$shots/desktop-program-$name.png" \
    "$want" Return "$wine" "$exe" 2>&1 | tr -d '\r' >"$tmp/run" || true
  # The next run starts a wine session of its own (wine_session.sh).
  wine_settle "$wine" || echo "  $name: wine session still up after 60 s"
  sed "s/^/  $name: /" "$tmp/run"
}

home="$tmp/home"
hold 8480
while_up="curl -fsS --max-time 10 http://127.0.0.1:8481/api/health >'$tmp/health' &&
  chromium --headless --no-sandbox --disable-gpu --dump-dom http://127.0.0.1:8481/ >'$tmp/dom' 2>/dev/null &&
  ls -d '$home'/ui-*/index.html >'$tmp/ui'"
run no-runtime 2 VELLUMAR_HOME="Z:$home" VELLUMAR_DEMO=1 WINDOW_BOX_WHILE_UP="$while_up"
check no-runtime "exit code is not 3" grep -qx 'exit 3' "$tmp/run"
check no-runtime "engine not on 8481" grep -q 'engine listening on http://127.0.0.1:8481' "$tmp/run"
check no-runtime "health, console or console copy missing while up" grep -qx 'check while up: ok' "$tmp/run"
check no-runtime "health reply" grep -q '"status": *"ok"' "$tmp/health"
check no-runtime "console not served" grep -qi '<div id="app"' "$tmp/dom"
check no-runtime "window and box not both up" test "$(grep -cx 'window: Vellumar 韦拉姆' "$tmp/run")" -eq 2
check no-runtime "engine still answers after exit" bash -c "! curl -fsS --max-time 5 http://127.0.0.1:8481/api/health"

for p in 8481 8482 8483; do hold "$p"; done
run no-port 1 VELLUMAR_HOME="Z:$home" VELLUMAR_DEMO=1
check no-port "exit code is not 1" grep -qx 'exit 1' "$tmp/run"
check no-port "no 'start engine: no free engine port'" grep -q 'start engine: no free engine port' "$tmp/run"

: >"$tmp/a-file"
run no-store 1 VELLUMAR_HOME="Z:$tmp/a-file/home" VELLUMAR_DEMO=1
check no-store "exit code is not 1" grep -qx 'exit 1' "$tmp/run"
check no-store "no 'open store:'" grep -q 'open store: ' "$tmp/run"
exit "$fail"
