#!/bin/bash
# Screenshot of the real application's tray menu under Xvfb with trayer as the tray host.
#
#   tray_screenshot.sh <vexa-node> <screen_grab> <artifact dir> <environment> <static url>
#
# Starts a private X server, trayer and the application (its own HOME, endpoints on loopback:
# the test world's backend and NATS server when a world is running, else closed loopback
# ports), opens the tray menu with a right click on the icon and saves the screen as
# <artifact dir>/tray-menu.png. With a world it then clicks "Run" and "Stop" in that menu,
# answers the stop question with its default button and checks that the backend and the node
# hold STOP (<artifact dir>/tray-after-stop.png). Exits 77 (skipped) when Xvfb, trayer or xdotool is missing, or
# when this build's endpoints are built in and not on loopback (a production build ignores the
# environment overrides, and the test must not reach outside this machine).
set -u
node=$1 grab=$2 artifacts=$3 environment=$4 static_url=$5

skip() { echo "SKIP: $*"; exit 77; }
for tool in Xvfb trayer xdotool xwininfo; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
[ "$environment" != production ] || skip "production build: its endpoints cannot be moved to loopback"
case "$static_url" in
  http://127.*|https://127.*) ;;
  *) skip "static file host $static_url is not on loopback" ;;
esac

work=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to $1 seconds for the command to succeed.
wait_for() {
  local limit=$1; shift
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2  # poll interval
  done
}

# A free display number.
display=
for n in $(seq 90 140); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || { echo "no free X display"; exit 1; }
export DISPLAY=$display
Xvfb "$display" -screen 0 800x600x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
wait_for 10 xwininfo -root || { cat "$work/xvfb.log"; echo "Xvfb did not start"; exit 1; }

trayer --edge top --align right --widthtype pixel --width 64 --height 32 --transparent false \
  --tint 0x404040 --SetDockType true >"$work/trayer.log" 2>&1 &
pids+=($!)
wait_for 10 xdotool search --class trayer || { cat "$work/trayer.log"; echo "trayer did not start"; exit 1; }

# Endpoints and, with a world, a connected node (the menu then shows it instead of the
# first-start question).
# shellcheck source=../../world/node_env.sh
. "$(dirname "$0")/../../world/node_env.sh"
vexa_node_env "$work" shot || exit 1
export QT_QPA_PLATFORM=xcb
# No container engine for this node: a request to run waits for Docker instead of building a
# cluster, which is all the menu needs to show.
export DOCKER_HOST=unix://$work/no-engine.sock

"$node" >"$work/node.out" 2>&1 &
node_pid=$!
pids+=($node_pid)

# The icon: the application's window docked inside trayer's panel (small, at the top edge).
icon=
find_icon() {
  local w
  for w in $(xdotool search --onlyvisible --class vexa-node 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$w")"
    if [ "$WIDTH" -le 64 ] && [ "$HEIGHT" -le 64 ] && [ "$Y" -lt 32 ]; then icon=$w; return 0; fi
  done
  return 1
}
if ! wait_for 30 find_icon; then
  echo "the tray icon did not appear"; tail -n 40 "$work/node.out"; exit 1
fi
# Let the first refreshes fill the menu: the shell started, and with a world the NATS link is up.
log=$HOME/.local/state/vexa-node/service.log
wait_for 20 grep -q '"Vexa Node Desktop started"' "$log" || true
[ -z "$VEXA_NODE_ID" ] || wait_for 30 grep -q '"connected":true' "$log" || true

eval "$(xdotool getwindowgeometry --shell "$icon")"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 3
menu_open() {
  local w
  for w in $(xdotool search --onlyvisible --class vexa-node 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$w")"
    [ "$HEIGHT" -gt 200 ] && return 0
  done
  return 1
}
wait_for 10 menu_open || echo "warning: no menu window seen; taking the screenshot anyway"

mkdir -p "$artifacts"
"$grab" "$artifacts/tray-menu.png" || { echo "screenshot failed"; exit 1; }
cp "$work/node.out" "$artifacts/tray-menu-node.out" 2>/dev/null
cp "$log" "$artifacts/tray-menu-service.log" 2>/dev/null
size=$(stat -c %s "$artifacts/tray-menu.png")
echo "screenshot: $artifacts/tray-menu.png ($size bytes)"
kill -0 "$node_pid" 2>/dev/null || { echo "the application ended early"; tail -n 40 "$work/node.out"; exit 1; }
[ "$size" -gt 2000 ] || { echo "screenshot is suspiciously small"; exit 1; }

# With a world: "Run" and then "Stop" clicked in the real menu, the question answered with its
# default button; the backend must hold STOP and the node's desired state follow it.
menu_geometry() {
  local w
  for w in $(xdotool search --onlyvisible --class vexa-node 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$w")"
    [ "$HEIGHT" -gt 200 ] && return 0
  done
  return 1
}
# Clicks the menu row at this offset from the menu's top (rows of the fixed menu under Xvfb's
# default font: Run 100, Stop 122).
click_row() {
  xdotool key Escape
  wait_for 10 bash -c '! xdotool search --onlyvisible --class vexa-node 2>/dev/null | while read -r w; do eval "$(xdotool getwindowgeometry --shell "$w")"; [ "$HEIGHT" -gt 200 ] && exit 0; done; exit 1' || true
  eval "$(xdotool getwindowgeometry --shell "$icon")"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 3
  wait_for 10 menu_geometry || { echo "menu did not open"; return 1; }
  menu_geometry
  xdotool mousemove $((X + WIDTH / 2)) $((Y + $1)) click 1
}
run_state() {
  curl -fsS "$VEXA_WORLD_ADMIN_URL/nodes/$VEXA_NODE_ID" | grep -q "\"runState\":\"$1\""
}
if [ -n "$VEXA_NODE_ID" ]; then
  # Log lines after a mark.
  since() { tail -n +$(($1 + 1)) "$log" | grep -q "$2"; }
  mark=$(wc -l <"$log")
  click_row 100 || exit 1
  wait_for 30 run_state RUN || { echo "the Run click did not reach the backend"; exit 1; }
  wait_for 30 since "$mark" '"desiredState":"RUN"' || { echo "the node did not take RUN"; exit 1; }
  mark=$(wc -l <"$log")
  click_row 122 || exit 1
  question=
  find_question() {
    local w
    for w in $(xdotool search --onlyvisible --class vexa-node 2>/dev/null); do
      eval "$(xdotool getwindowgeometry --shell "$w")"
      if [ "$HEIGHT" -lt 200 ] && [ "$WIDTH" -gt 150 ]; then question=$w; return 0; fi
    done
    return 1
  }
  wait_for 10 find_question || { echo "no stop question"; exit 1; }
  xdotool windowfocus --sync "$question" 2>/dev/null || true
  xdotool key Return
  wait_for 30 run_state STOP || { echo "the Stop click did not reach the backend"; exit 1; }
  wait_for 30 since "$mark" '"desiredState":"STOP"' || { echo "the node did not take STOP"; exit 1; }
  "$grab" "$artifacts/tray-after-stop.png" || true
  echo "stop clicked in the real menu: backend and node hold STOP"
fi

# Quit through the signal path: the application must end by itself.
kill -TERM "$node_pid"
if ! wait_for 60 bash -c "! kill -0 $node_pid"; then echo "the application did not end on SIGTERM"; exit 1; fi
exit 0
