#!/bin/bash
# The troubleshooting dialog of the real application under Xvfb (trayer as tray host) with the
# container engine stopped: the node's DOCKER_HOST names a socket nobody serves, the backend
# holds the node in RUN, so the node waits for the engine ("Waiting for Docker to start...").
# Once the menu names the failing check, "Troubleshoot..." is clicked in the real menu and the
# dialog is saved as <artifact dir>/troubleshoot-dialog.png (the whole screen) and
# troubleshoot-dialog-window.png (the dialog alone); the open menu before the click is
# troubleshoot-menu.png.
#
#   troubleshoot_screenshot.sh <vexa-node> <screen_grab> <artifact dir> <environment>
#
# Needs VEXA_WORLD_ENV_FILE naming the env file of a running world with the backend and NATS
# (CTest's fixture world). Never touches the container engine. Exits 77 (skipped) when Xvfb,
# trayer or xdotool is missing, or in a production build (its endpoints cannot be moved).
set -u
node=$1 grab=$2 artifacts=$3 environment=$4
skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*"
  exit 1
}
for tool in Xvfb trayer xdotool xwininfo; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
[ "$environment" != production ] || skip "production build: its endpoints cannot be moved to loopback"
[ -r "${VEXA_WORLD_ENV_FILE:-}" ] || fail "no world env file (VEXA_WORLD_ENV_FILE=${VEXA_WORLD_ENV_FILE:-})"
# shellcheck source=../../world/node_env.sh
. "$(dirname "$0")/../../world/node_env.sh"

work=$(mktemp -d)
pids=()
cleanup() {
  vexa_stop_pids
  [ -d "$artifacts" ] && cp "$work/home/.local/state/vexa-node/service.log" \
    "$artifacts/troubleshoot-service.log" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$artifacts"
rm -f "$artifacts"/troubleshoot-*.png
unset DBUS_SESSION_BUS_ADDRESS

vexa_tray_host "$work" || exit 1
vexa_node_env "$work" trouble RUN || exit 1
# The engine is stopped: its socket is gone.
export DOCKER_HOST=unix://$work/engine/docker.sock
"$node" >"$work/node.out" 2>&1 &
node_pid=$!
pids+=("$node_pid")
log=$XDG_STATE_HOME/vexa-node/service.log
show_log() {
  echo "--- service log (last 40 lines) ---"
  tail -n 40 "$log" 2>/dev/null | cut -c1-400
}
vexa_wait_for 30 grep -q '"Vexa Node Desktop started"' "$log" || { show_log; fail "the shell did not start"; }
vexa_wait_for 60 grep -q '"actualState":"DOCKER"' "$log" || { show_log; fail "the node did not wait for the engine"; }
vexa_wait_for 30 grep -q '"msg":"node cannot run","check":"engine-' "$log" ||
  { show_log; fail "the menu did not name a failing engine check"; }

icon=
find_icon() { icon=$(vexa_tray_icon); }
vexa_wait_for 30 find_icon || fail "the tray icon did not appear"
dialog=
find_dialog() {
  dialog=$(xdotool search --onlyvisible --name '^Troubleshoot Vexa Node$' 2>/dev/null | head -n 1)
  [ -n "$dialog" ]
}
# The menu's third row: the status line, the connection line, then "Troubleshoot...".
for attempt in 1 2 3; do
  eval "$(xdotool getwindowgeometry --shell "$icon")"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 3
  vexa_wait_for 10 vexa_menu_geometry || fail "the menu did not open"
  [ "$attempt" != 1 ] || "$grab" "$artifacts/troubleshoot-menu.png" || fail "screenshot failed"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + 57)) click 1
  vexa_wait_for 15 find_dialog && break
  xdotool key Escape
done
[ -n "$dialog" ] || { show_log; fail "no troubleshooting dialog"; }
sleep 1 # the dialog is drawn after it is mapped
eval "$(xdotool getwindowgeometry --shell "$dialog")"
"$grab" "$artifacts/troubleshoot-dialog.png" || fail "screenshot failed"
"$grab" --crop "$artifacts/troubleshoot-dialog.png" "$X" "$Y" "$WIDTH" "$HEIGHT" 1 \
  "$artifacts/troubleshoot-dialog-window.png" || fail "cannot crop the dialog"
echo "screenshot: $artifacts/troubleshoot-dialog.png, the dialog alone: $artifacts/troubleshoot-dialog-window.png (${WIDTH}x${HEIGHT})"
grep -q '"msg":"node cannot run"' "$log" || fail "no log line names the failing check"
kill -0 "$node_pid" 2>/dev/null || fail "the application ended early"
echo "PASS"
