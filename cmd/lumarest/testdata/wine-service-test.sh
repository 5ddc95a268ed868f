#!/bin/sh
# The agent as a service of Wine's own service manager: install, start, status (running), stop.
# Runs in a network namespace of its own (nothing of the agent reaches the machine's network) with
# a Wine prefix, and so a wineserver and services.exe, of its own.
#   wine-service-test.sh LUMAREST_EXE WORK_DIR
set -eu
exe=$1 work=$2
case "${3:-}" in
  inside) ;;
  *) rm -rf "$work"; mkdir -p "$work"; exec unshare -n -- sh "$0" "$exe" "$work" inside ;;
esac

/usr/sbin/ip link set lo up
export WINEPREFIX="$work/prefix" WINEDEBUG=-all
unset DISPLAY
wine=/usr/lib/wine/wine64 wineserver=/usr/lib/wine/wineserver64
fail() {
  echo "FAIL: $*"
  log="$WINEPREFIX/drive_c/ProgramData/Lumarest/lumarest.log"
  [ -f "$log" ] && { echo "--- lumarest.log"; tail -n 40 "$log"; }
  "$wineserver" -k >/dev/null 2>&1 || true
  exit 1
}
run() { timeout 90 "$wine" "$exe" "$@" </dev/null 2>&1 | tr -d '\r'; }

timeout 120 "$wine" wineboot --init </dev/null >/dev/null 2>&1 || fail "wineboot"
"$wineserver" -p </dev/null >/dev/null 2>&1 || true

# A fresh prefix's service manager may not take the first requests: install until it shows.
i=0
until run agent status | grep -q "Agent: Stopped"; do
  i=$((i + 1))
  [ $i -le 10 ] || fail "status after install: $(run agent status)"
  run install
done

out=$(run start) || true
echo "$out"
echo "$out" | grep -q "Agent: Running" || fail "start did not report Running"
# Running, and it stays so (a process that took the command-line role would end at once).
i=0
while [ $i -lt 20 ]; do
  run agent status | grep -q "Agent: Running" || fail "status while started: $(run agent status)"
  i=$((i + 1))
done
grep -q "running as service" "$WINEPREFIX/drive_c/ProgramData/Lumarest/lumarest.log" || fail "no service log line"

out=$(run stop) || true
echo "$out"
echo "$out" | grep -q "Agent: Stopped" || fail "stop did not report Stopped"
run agent status | grep -q "Agent: Stopped" || fail "status after stop: $(run agent status)"

run uninstall >/dev/null || true
"$wineserver" -k >/dev/null 2>&1 || true
echo "PASS"
