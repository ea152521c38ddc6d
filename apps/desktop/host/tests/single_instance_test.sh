#!/usr/bin/env bash
# Single instance on the session bus, on a private X display:
#   with a bus, a second start exits 0 without opening a window and the first keeps running;
#   without a bus, both start and each says that single-instance protection is unavailable.
# Usage: single_instance_test.sh <tesmora executable>
# (The script calls itself under dbus-run-session with a second argument, --with-bus.)
set -euo pipefail
binary="$(realpath "$1")"
mode="${2:-}"
work="$(mktemp -d)"
started=()

cleanup() {
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  # WebKit's helper processes outlive the program by a moment and may still be writing there.
  for _ in $(seq 50); do rm -rf "$work" 2>/dev/null && return 0; sleep 0.1; done
  rm -rf "$work" || true
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/*.log; do [ -e "$log" ] && { echo "--- $log" >&2; cat "$log" >&2; }; done
  exit 1
}

# Top-level windows titled "Tesmora" (the class column reads "Tesmora" too, hence the anchored match).
windows() { xwininfo -root -children | grep -cE '^ *0x[0-9a-f]+ "Tesmora":' || true; }

wait_for_windows() {
  for _ in $(seq 300); do [ "$(windows)" -ge "$1" ] && return 0; sleep 0.1; done
  fail "expected $1 window(s), found $(windows)"
}

start() {
  "$binary" >"$work/$1.log" 2>&1 &
  started+=($!)
}

if [ "$mode" = "--with-bus" ]; then
  start first
  wait_for_windows 1
  status=0
  timeout 30 "$binary" --ignored-argument >"$work/second.log" 2>&1 || status=$?
  [ "$status" -eq 0 ] || fail "the second start exited with $status"
  sleep 1
  [ "$(windows)" -eq 1 ] || fail "the second start opened a window"
  kill -0 "${started[0]}" 2>/dev/null || fail "the first instance ended"
  exit 0
fi

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
started+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(cat "$work/display")"
export XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" NO_AT_BRIDGE=1

dbus-run-session -- "$0" "$binary" --with-bus 2>"$work/dbus.log" || fail "single instance on a session bus"
[ "$(windows)" -eq 0 ] || fail "windows left over from the bus half"

# No bus at all: an address nobody listens on, so no bus is auto-launched either.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
start nobus-first
wait_for_windows 1
start nobus-second
wait_for_windows 2
for log in nobus-first nobus-second; do
  grep -q "single-instance protection is unavailable" "$work/$log.log" || fail "$log did not report the missing bus"
done
echo "single instance: ok"
