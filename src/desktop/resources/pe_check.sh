#!/usr/bin/env bash
# Checks that a desktop program is a 64-bit GUI program that imports only
# Windows' own DLLs (the web view loader is looked up at run time, never
# imported), and none of the calls newer than the oldest Windows 10 it
# starts on (those are looked up at run time too):  pe_check.sh <program.exe>
set -euo pipefail
exe="$1"
kind="$(file -b "$exe")"
case "$kind" in
  "PE32+ executable (GUI) x86-64"*) ;;
  *) echo "FAIL: $exe is $kind, not a PE32+ x86-64 GUI program"; exit 1 ;;
esac
bad=0
while read -r dll; do
  case "$(printf '%s' "$dll" | tr '[:upper:]' '[:lower:]')" in
    kernel32.dll | user32.dll | gdi32.dll | advapi32.dll | shell32.dll | ole32.dll | oleaut32.dll | dwmapi.dll | \
      msvcrt.dll | bcrypt.dll | ws2_32.dll | iphlpapi.dll | crypt32.dll | version.dll | api-ms-win-*) ;;
    *) echo "FAIL: $exe imports $dll"; bad=1 ;;
  esac
done < <(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {print $3}')
imports="$(x86_64-w64-mingw32-objdump -p "$exe")"
for call in SetProcessDpiAwarenessContext GetDpiForWindow GetDpiForSystem; do
  if grep -qw "$call" <<<"$imports"; then echo "FAIL: $exe imports $call at load time"; bad=1; fi
done
[ "$bad" -eq 0 ] && echo "$exe: $kind, imports only Windows' own DLLs"
exit "$bad"
