#!/bin/sh
# The agent as a service of Wine's own service manager: install (which starts it), status while
# running, stop, start, stop, uninstall.
# Runs in a network namespace of its own (nothing of the agent reaches the machine's network) with
# a Wine prefix, and so a wineserver and services.exe, of its own.
#   wine-service-test.sh LUMAREST_EXE WORK_DIR
# Exit 77: skipped (no Wine, or no right to make a network namespace).
set -eu
exe=$1 work=$2
wine=/usr/lib/wine/wine64 wineserver=/usr/lib/wine/wineserver64
case "${3:-}" in
  inside) ;;
  *)
    [ -x "$wine" ] || { echo "no wine64: skipped"; exit 77; }
    unshare -n true 2>/dev/null || { echo "cannot make a network namespace: skipped"; exit 77; }
    rm -rf "$work"; mkdir -p "$work"
    exec unshare -n -- sh "$0" "$exe" "$work" inside
    ;;
esac

/usr/sbin/ip link set lo up
export WINEPREFIX="$work/prefix" WINEDEBUG=-all
unset DISPLAY
# Wherever the prefix puts the agent's data folder.
agentlog() { find "$WINEPREFIX/drive_c" -name lumarest.log 2>/dev/null | head -n 1; }

finish() {
  exec 3>&- 2>/dev/null || true
  "$wineserver" -k >/dev/null 2>&1 || true
}
trap finish EXIT
fail() {
  echo "FAIL: $*"
  log=$(agentlog)
  [ -n "$log" ] && { echo "--- lumarest.log"; grep -v route.exe "$log" | tail -n 40; }
  exit 1
}
run() { timeout 90 "$wine" "$exe" "$@" </dev/null 2>&1 | tr -d '\r' | grep -v 'route.exe'; }
expect() {  # expect "TEXT" VERB...: the command's output holds TEXT
  want=$1; shift
  out=$(run "$@") || true
  printf '%s\n' "> $*" "$out"
  printf '%s\n' "$out" | grep -qF "$want" || fail "'$*' did not say '$want'"
}

timeout 120 "$wine" wineboot --init </dev/null >/dev/null 2>&1 || fail "wineboot"
# The prefix written whole, then one wineserver for the rest of the test. Wine ends services.exe
# when no program of the prefix runs, and a services.exe started anew starts every automatic
# service again: a program that waits on an open pipe keeps it alive between the commands.
timeout 60 "$wineserver" -w || fail "the first wineserver did not end"
mkfifo "$work/keep"
"$wine" cmd <"$work/keep" >/dev/null 2>&1 &
exec 3>"$work/keep"
# The server and services.exe up before any command whose output is read: a server started by
# one of those would hold its pipe open.
timeout 60 "$wine" cmd /c exit </dev/null >/dev/null 2>&1 || fail "wine did not start"

# The first request to the service manager waits until it has started its own services.
expect "Agent: Not Installed" agent status
expect "Installation complete." install
# Running, and it stays so (a process that took the command-line role would end at once).
i=0
while [ $i -lt 5 ]; do
  expect "Agent: Running" agent status
  i=$((i + 1))
done
# Only the service role writes the agent's log.
log=$(agentlog)
[ -n "$log" ] && grep -q "startup - Lumarest .* starting" "$log" || fail "the service wrote no log"

expect "Agent: Stopped" stop
expect "Agent: Stopped" agent status
expect "Agent: Running" start
expect "Agent: Running" agent status
expect "Agent: Stopped" stop
expect "Uninstall complete." uninstall
expect "Agent: Not Installed" agent status
echo "PASS"
