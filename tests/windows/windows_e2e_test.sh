#!/usr/bin/env bash
# vellumar.exe under wine against Linux clients and the Linux program, on
# loopback only:
#  - the program is a 64-bit console program importing only Windows' own
#    DLLs, with its version block (the version the program reports) and
#    manifest (UTF-8 code page, long paths);
#  - in a console (a pseudo-terminal under wine), its Chinese errors read as
#    Chinese, not as the console code page's reading of UTF-8 bytes;
#  - `vellumar.exe web` in demo mode, its data folder in the profile of a
#    Chinese user name, answers /api/health and
#    serves the console to curl (and to chromium where there is one);
#  - vellumar.exe and the Linux CLI each add a certificate and a device
#    through it and read the same lists back;
#  - 50 saves in a row all land in state.json;
#  - a 3 GiB upload is stored whole;
#  - the state written by the Windows engine reads back identically in the
#    Linux engine, and what the Linux engine adds reads back in the Windows one;
#  - failing commands give the same output and exit code from both programs;
#  - an engine whose data folder path is over 300 characters long starts,
#    saves and reads back;
#  - console names that Windows reads as devices, streams or other folders
#    (CON, NUL, "::$DATA", trailing dots, back slashes, "..") never serve a
#    file from outside the console folder.
#
#   windows_e2e_test.sh <wine-run> <vellumar.exe> <Linux vellumar>
set -uo pipefail
wine="$1" exe="$2" linux="${3:-}"
for tool in curl python3 file x86_64-w64-mingw32-objdump x86_64-w64-mingw32-windres; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done
if [ -z "$linux" ] || [ ! -x "$linux" ]; then
  echo "missing the Linux vellumar program (configure with -DVELLUMAR_LINUX_VELLUMAR=<path>): '$linux'"
  exit 1
fi
# The 3 GiB upload writes that much into the data folder.
tmp="$(mktemp -d "${VELLUMAR_TEST_TMP:-${TMPDIR:-/tmp}}/win-e2e-XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail=0
check() {
  local what="$1"
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fail=1; fi
}

# Two files hold the same; the difference is shown when not.
same() {
  cmp -s "$1" "$2" && return 0
  diff "$1" "$2" | head -10 | sed 's/^/    /'
  return 1
}

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# ---- the program file ----
kind="$(file -b "$exe")"
check "PE32+ x86-64 console program ($kind)" bash -c "[[ '$kind' == 'PE32+ executable (console) x86-64'* ]]"
bad="$(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {print tolower($3)}' |
  grep -Ev '^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|msvcrt|bcrypt|ws2_32|iphlpapi|crypt32|version)\.dll$|^api-ms-win-' || true)"
check "imports only Windows' own DLLs${bad:+ (also: $bad)}" test -z "$bad"
x86_64-w64-mingw32-windres -i "$exe" -O rc -o "$tmp/res.rc" 2>"$tmp/windres.err"
check "version block names the product" grep -q 'VALUE "ProductName", "Vellumar' "$tmp/res.rc"
check "version block has a file version" grep -q 'FILEVERSION [0-9]' "$tmp/res.rc"
python3 - "$exe" >"$tmp/manifest.xml" <<'EOF'
import sys
data = open(sys.argv[1], "rb").read()
start = data.find(b"<assembly")
end = data.find(b"</assembly>", start)
print(data[start:end + 11].decode() if start >= 0 and end > 0 else "")
EOF
check "manifest asks for the UTF-8 code page" grep -q '<activeCodePage[^>]*>UTF-8</activeCodePage>' "$tmp/manifest.xml"
check "manifest asks for long paths" grep -q '<longPathAware[^>]*>true</longPathAware>' "$tmp/manifest.xml"
version="$(VELLUMAR_ENGINE="http://127.0.0.1:$(freeport)" "$wine" "$exe" --json version 2>/dev/null | tr -d '\r' |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["cli_version"])' 2>/dev/null)"
# The four numbers Windows shows: year, month, day, 0.
fixed=""
[[ "$version" =~ ^[0-9]{8}$ ]] && fixed="${version:0:4}, $((10#${version:4:2})), $((10#${version:6:2})), 0"
check "version block says the version the program reports (${version:-none})" bash -c \
  "[ -n '$fixed' ] && grep -q 'VALUE \"FileVersion\", \"$version\"' '$tmp/res.rc' &&
   grep -q 'VALUE \"ProductVersion\", \"$version\"' '$tmp/res.rc' && grep -q 'FILEVERSION $fixed\$' '$tmp/res.rc'"

# ---- a console ----
# The program's standard streams on a pseudo-terminal, which wine shows as a
# console of code page 437: what the user of cmd or PowerShell reads.
python3 - "$wine" "$exe" >"$tmp/console" 2>&1 <<'EOF'
import os, pty, re, select, sys
pid, fd = pty.fork()
if pid == 0:
    os.execvp(sys.argv[1], [sys.argv[1], sys.argv[2], "no-such-command"])
out = b""
while True:
    try:
        ready, _, _ = select.select([fd], [], [], 120)
        chunk = os.read(fd, 65536) if ready else b""
    except OSError:
        chunk = b""
    if not chunk:
        break
    out += chunk
os.waitpid(pid, 0)
# Without the console's cursor and title sequences.
text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07|\r", "", out.decode("utf-8", "replace"))
print(text)
EOF
check "a console shows the Chinese error as Chinese" grep -qF '未知命令 "no-such-command"' "$tmp/console"
grep -qF '未知命令' "$tmp/console" || head -5 "$tmp/console" | sed 's/^/    /'

# ---- engines ----
# Starts an engine in the background (in the folder $cwd when set) and
# waits for its health check:  start <name> <port> <program: win|linux> [env…]
start() {
  local name="$1" port="$2" which="$3"
  shift 3
  local inst http https
  http="$(freeport)" https="$(freeport)"
  local prog=("$linux")
  [ "$which" = win ] && prog=("$wine" "$exe")
  (cd "${cwd:-.}" && exec env "$@" VELLUMAR_INSTALL_PORT="$http" VELLUMAR_INSTALL_HTTPS_PORT="$https" \
    "${prog[@]}" web --addr "127.0.0.1:$port" --no-open) >"$tmp/$name.log" 2>&1 &
  pids+=($!)
  eval "pid_$name=$!"
  local until=$((SECONDS + 180))
  while [ "$SECONDS" -lt "$until" ]; do
    curl -fsS --max-time 2 "http://127.0.0.1:$port/api/health" >"$tmp/$name.health" 2>/dev/null && return 0
    kill -0 "$!" 2>/dev/null || break
    sleep 0.2
  done
  echo "engine $name did not answer:"
  sed "s/^/  $name: /" "$tmp/$name.log"
  exit 1
}

# Asks an engine to stop and waits for its program to end with 0.
stop() {
  local name="$1" port="$2" pid
  pid="$(eval echo "\$pid_$name")"
  curl -fsS --max-time 10 -X POST "http://127.0.0.1:$port/api/shutdown" >/dev/null
  wait "$pid"
  local rc=$?
  check "$name ends with 0 after shutdown (got $rc)" test "$rc" -eq 0
  [ "$rc" -eq 0 ] || sed "s/^/  $name: /" "$tmp/$name.log"
}

# The CLI of either system against an engine; output without carriage
# returns, the exit code in $tmp/rc.
wincli() {
  local port="$1"
  shift
  VELLUMAR_ENGINE="http://127.0.0.1:$port" "$wine" "$exe" "$@" 2>&1 | tr -d '\r'
  echo "${PIPESTATUS[0]}" >"$tmp/rc"
}
lincli() {
  local port="$1"
  shift
  VELLUMAR_ENGINE="http://127.0.0.1:$port" HOME="$tmp/linux-home" "$linux" "$@" 2>&1
  echo "${PIPESTATUS[0]}" >"$tmp/rc"
}
jget() { python3 -c 'import json,sys; v=json.load(sys.stdin)
for k in sys.argv[1].split("."): v=v[int(k)] if isinstance(v,list) else v.get(k)
print(v if v is not None else "")' "$1"; }
# The identifiers and names of a list reply, sorted: what both engines must agree on.
ids() { python3 -c 'import json,sys; v=json.load(sys.stdin)
items=v if isinstance(v,list) else next((x for x in v.values() if isinstance(x,list)), [])
print("\n".join(sorted(json.dumps(i, sort_keys=True) for i in items)))'; }

mkdir -p "$tmp/linux-home"
# A data folder in the profile of a Chinese user name (wine names the
# profile after the Unix user itself, so the folder is named outright).
data="$tmp/Users/张伟/.vellumar"
winenv=(VELLUMAR_HOME="Z:$data" VELLUMAR_UPLOAD_MAX_MB=4096 VELLUMAR_DEMO=1)

# ---- vellumar.exe web ----
wport="$(freeport)"
start win1 "$wport" win "${winenv[@]}"
check "health answers ok" grep -q '"status": *"ok"' "$tmp/win1.health"
check "data folder made under the Chinese user name" test -f "$data/state.json"
curl -fsS --max-time 20 "http://127.0.0.1:$wport/" >"$tmp/index.html"
check "console page served to curl" grep -qi '<div id="app"' "$tmp/index.html"
asset="$(grep -Eo '(src|href)="[^"]*\.(js|css)"' "$tmp/index.html" | head -1 | sed -E 's/^(src|href)="//; s/"$//')"
check "console asset served (${asset:-none named})" bash -c \
  "[ -n '$asset' ] && curl -fsS --max-time 20 'http://127.0.0.1:$wport/${asset#/}' -o '$tmp/asset' && test -s '$tmp/asset'"
if command -v chromium >/dev/null; then
  timeout 120 chromium --headless --no-sandbox --disable-gpu --virtual-time-budget=10000 --dump-dom \
    "http://127.0.0.1:$wport/" >"$tmp/dom" 2>/dev/null
  check "console renders in chromium" bash -c "grep -qi '<div id=\"app\"' '$tmp/dom' && test \$(wc -c <'$tmp/dom') -gt 2000"
fi

# Each program adds a certificate and a device through the Windows engine.
wincli "$wport" --json cert create --type IOS_DEVELOPMENT --name "Windows Cert" >"$tmp/wcert"
check "vellumar.exe cert create exits 0" test "$(cat "$tmp/rc")" -eq 0
lincli "$wport" --json cert create --type IOS_DISTRIBUTION --name "Linux Cert" >"$tmp/lcert"
check "Linux cert create exits 0" test "$(cat "$tmp/rc")" -eq 0
wincli "$wport" --json device add --udid 00008120-000E2E0C11D0AA01 --name "Windows Phone 张" >"$tmp/wdev"
check "vellumar.exe device add exits 0" test "$(cat "$tmp/rc")" -eq 0
lincli "$wport" --json device add --udid 00008120-000E2E0C11D0BB02 --name "Linux Phone" >"$tmp/ldev"
check "Linux device add exits 0" test "$(cat "$tmp/rc")" -eq 0
wcert="$(jget cert.id <"$tmp/wcert")" lcert="$(jget cert.id <"$tmp/lcert")"
check "both certificates have ids" test -n "$wcert" -a -n "$lcert"
for what in cert device; do
  wincli "$wport" --json "$what" list | ids >"$tmp/w-$what"
  lincli "$wport" --json "$what" list | ids >"$tmp/l-$what"
  check "$what list reads the same from both programs" same "$tmp/w-$what" "$tmp/l-$what"
done
check "cert list holds both certificates" bash -c "grep -q '\"$wcert\"' '$tmp/w-cert' && grep -q '\"$lcert\"' '$tmp/w-cert'"
check "device list holds both devices with their names" bash -c \
  "grep -q 'Windows Phone \\\\u5f20\|Windows Phone 张' '$tmp/w-device' && grep -q 'Linux Phone' '$tmp/w-device'"

# 50 saves in a row: every device lands in the list and in state.json.
saved=0
for i in $(seq 1 50); do
  udid="$(printf '00008120-0000000000%06X' "$i")"
  code="$(curl -sS -o /dev/null -w '%{http_code}' --max-time 30 -H 'Content-Type: application/json' \
    -d "{\"udid\":\"$udid\",\"name\":\"Save $i\"}" "http://127.0.0.1:$wport/api/account/devices")"
  [ "$code" = 200 ] || [ "$code" = 201 ] && saved=$((saved + 1))
done
check "50 device adds in a row answered (got $saved)" test "$saved" -eq 50
stored="$(python3 -c 'import json,sys; s=json.load(open(sys.argv[1],encoding="utf-8"))
print(sum(1 for d in s.get("devices") or [] if str(d.get("name","")).startswith("Save ")))' "$data/state.json")"
check "50 saves landed in state.json (found $stored)" test "$stored" -eq 50
check "no save failure in the engine's log" bash -c "! grep -qi 'save state\|rolled back' '$tmp/win1.log'"

# A 3 GiB upload, from a sparse file with marks at both ends.
big="$tmp/big.bin"
python3 - "$big" <<'EOF'
import sys
size = 3 * 1024 ** 3
with open(sys.argv[1], "wb") as f:
    f.write(b"VELLUMAR-BEGIN")
    f.seek(size - 12)
    f.write(b"VELLUMAR-END")
EOF
curl -sS --max-time 1200 -F "file=@$big;filename=big.bin" "http://127.0.0.1:$wport/api/files?local_only=1" \
  >"$tmp/upload" 2>&1
check "3 GiB upload answered" grep -q '"id"' "$tmp/upload"
grep -q '"id"' "$tmp/upload" || head -c 600 "$tmp/upload" | sed 's/^/    /'
storedbig="$(find "$data" -name '*big.bin' -size +1G | head -1)"
check "3 GiB upload stored whole (${storedbig:-none})" bash -c "[ -n '$storedbig' ] && cmp -s '$big' '$storedbig'"
rm -f "$big" "$storedbig"
curl -fsS --max-time 20 "http://127.0.0.1:$wport/api/files" >"$tmp/files"
check "the file list gives its size" grep -q '3221225472' "$tmp/files"

# What the Linux engine must read back from this data folder.
for what in cert device; do wincli "$wport" --json "$what" list | ids >"$tmp/w-$what"; done

# Names Windows reads as devices, streams, parent folders or other files.
mkdir -p "$tmp/site/ui/dist/assets"
cp "$tmp/index.html" "$tmp/site/ui/dist/index.html"
echo "console asset" >"$tmp/site/ui/dist/assets/a.txt"
echo "SECRET-OUTSIDE" >"$tmp/site/ui/secret.txt"
echo "SECRET-OUTSIDE" >"$tmp/site/secret.txt"
stop win1 "$wport"

# This engine's data folder is past Windows' old 260-character limit.
long="$tmp/$(printf 'a%.0s' $(seq 1 120))/$(printf 'b%.0s' $(seq 1 120))/数据 $(printf 'c%.0s' $(seq 1 60))"
cport="$(freeport)"
cwd="$tmp/site" start win2 "$cport" win VELLUMAR_HOME="Z:$long" VELLUMAR_DEMO=1
check "data folder of ${#long} characters made" test -f "$long/state.json"
code="$(curl -sS -o /dev/null -w '%{http_code}' --max-time 30 -H 'Content-Type: application/json' \
  -d '{"udid":"00008120-000E2E0C11D0DD04","name":"Long Path"}' "http://127.0.0.1:$cport/api/account/devices")"
check "a save in the long data folder answered (got $code)" test "$code" = 200 -o "$code" = 201
check "the save landed in its state.json" grep -q '"Long Path"' "$long/state.json"
check "the device reads back" bash -c "curl -fsS --max-time 10 'http://127.0.0.1:$cport/api/account/devices' | grep -q 'Long Path'"
check "console from a folder serves its files" bash -c \
  "curl -fsS --max-time 10 'http://127.0.0.1:$cport/assets/a.txt' | grep -q 'console asset'"
leaked=""
for path in "../secret.txt" "..%2fsecret.txt" "..%5csecret.txt" "..\\secret.txt" "assets/..%5c..%5csecret.txt" \
  "%2e%2e/secret.txt" "CON" "NUL" "nul.txt" "assets/COM1" "assets/a.txt::\$DATA" "assets/a.txt:x" "assets/a.txt." \
  "assets/a.txt%20" "index.html." "..%5c..%5csecret.txt" "Z:%5csecret.txt" "assets/..%5c..%5c..%5csecret.txt"; do
  body="$(curl -sS --path-as-is --max-time 10 "http://127.0.0.1:$cport/$path" 2>/dev/null)"
  case "$body" in *SECRET-OUTSIDE*) leaked="$leaked $path" ;; esac
  case "$path" in *a.txt?*) [[ "$body" == *"console asset"* ]] && leaked="$leaked $path(alias)" ;; esac
done
check "no file outside the console folder served${leaked:+ (leaked:$leaked)}" test -z "$leaked"
stop win2 "$cport"

# ---- the same data folder in the Linux engine, then back ----
lport="$(freeport)"
start lin1 "$lport" linux VELLUMAR_HOME="$data" HOME="$tmp/linux-home" VELLUMAR_DEMO=1
for what in cert device; do
  lincli "$lport" --json "$what" list | ids >"$tmp/l2-$what"
  check "$what list written by the Windows engine reads the same in the Linux one" same "$tmp/w-$what" "$tmp/l2-$what"
done
lincli "$lport" --json device add --udid 00008120-000E2E0C11D0CC03 --name "Linux Later" >/dev/null
lincli "$lport" --json device list | ids >"$tmp/l3-device"
lincli "$lport" --json cert list | ids >"$tmp/l3-cert"
stop lin1 "$lport"
start win3 "$wport" win "${winenv[@]}"
wincli "$wport" --json device list | ids >"$tmp/w3-device"
wincli "$wport" --json cert list | ids >"$tmp/w3-cert"
check "device list written by the Linux engine reads the same in the Windows one" same "$tmp/l3-device" "$tmp/w3-device"
check "cert list written by the Linux engine reads the same in the Windows one" same "$tmp/l3-cert" "$tmp/w3-cert"
check "the Linux engine's device is there" grep -q 'Linux Later' "$tmp/w3-device"

# ---- the same failures from both programs ----
lport="$(freeport)"
start lin2 "$lport" linux VELLUMAR_HOME="$tmp/linux-data" HOME="$tmp/linux-home" VELLUMAR_DEMO=1
mkdir -p "$tmp/out"
while IFS='|' read -r args; do
  read -ra argv <<<"$args"
  (cd "$tmp/out" && wincli "$wport" "${argv[@]}") >"$tmp/fw"
  wrc="$(cat "$tmp/rc")"
  (cd "$tmp/out" && lincli "$lport" "${argv[@]}") >"$tmp/fl"
  lrc="$(cat "$tmp/rc")"
  check "'$args' exits $lrc from both (Windows: $wrc)" test "$wrc" = "$lrc" -a "$lrc" != 0
  check "'$args' says the same from both" same "$tmp/fl" "$tmp/fw"
done <<'EOF'
--json cert download cert_missing -o missing.p12
--json device add --udid not-a-udid
--json cert download
device add --udid not-a-udid
no-such-command
--json version publish
EOF
stop lin2 "$lport"
stop win3 "$wport"
exit "$fail"
