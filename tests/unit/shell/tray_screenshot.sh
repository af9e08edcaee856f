#!/bin/bash
# The real application's tray menu under Xvfb with trayer as the tray host, with the node running
# on the local network (the test world with every party).
#
#   tray_screenshot.sh <vexa-node> <screen_grab> <artifact dir> <environment> <static url>
#
# Needs VEXA_WORLD_ENV_FILE naming the env file of a running world with every party (CTest's
# fixture world_all) and the local cluster to itself: run it under
# `flock /tmp/vexa-node-cluster.lock`. The application gets a private HOME and a node the backend
# holds stopped, with registry proxies off. "Run" is clicked in the real menu; once the node
# reports actual state "RUN" (cluster, operator and node resource in place) the menu is opened
# and saved as <artifact dir>/tray-menu.png, its status line green. Then "Stop" is clicked, the
# question answered with its default button, and the backend must hold STOP, the node log that
# it stopped and the cluster's containers stop running (<artifact dir>/tray-menu-stopped.png).
# Along the way the tray icon is saved per state, enlarged, as <artifact dir>/tray-icon-<state>.png
# (stopped, starting, running, error; each checked for its badge's colour), the menu while the
# cluster starts as tray-menu-starting.png, and a notification: the cluster's server container
# is stopped behind the node's back while it should run, and the tray's message about it is
# saved as tray-notification.png. With dbus-daemon and dunst installed, the application and dunst
# share a private session bus started here, so dunst draws the notification as a desktop's
# notification service would; without them Qt shows it in the tray's own message balloon. At
# the end the API key is taken out of "config.json": the icon turns to "error" and the menu says
# "API key not present" (tray-menu-error.png).
# The application is then ended with SIGTERM and the cluster removed.
# Exits 77 (skipped) when Xvfb, trayer or xdotool is missing, or when this build's endpoints are
# built in and not on loopback (a production build ignores the environment overrides, and the
# test must not reach outside this machine).
set -u
node=$1 grab=$2 artifacts=$3 environment=$4 static_url=$5

skip() {
  echo "SKIP: $*"
  exit 77
}
for tool in Xvfb trayer xdotool xwininfo; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
[ "$environment" != production ] || skip "production build: its endpoints cannot be moved to loopback"
case "$static_url" in
  http://127.*|https://127.*) ;;
  *) skip "static file host $static_url is not on loopback" ;;
esac
fail() {
  echo "FAIL: $*"
  exit 1
}
command -v docker >/dev/null || fail "the docker client is not installed"

# shellcheck source=../../world/node_env.sh
. "$(dirname "$0")/../../world/node_env.sh"
why=$(vexa_world_problem) && fail "$why"

work=$(mktemp -d)
pids=()
cluster_made=
cleanup() {
  vexa_stop_pids
  if [ -n "$cluster_made" ]; then
    vexa_remove_cluster || echo "warning: the local cluster could not be removed"
  fi
  if [ -d "$artifacts" ]; then
    cp "$work/node.out" "$artifacts/tray-menu-node.out" 2>/dev/null
    cp "$work/home/.local/state/vexa-node/service.log" "$artifacts/tray-menu-service.log" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$artifacts"
rm -f "$artifacts"/tray-menu*.png "$artifacts"/tray-icon-*.png "$artifacts"/tray-notification.png

vexa_tray_host "$work" || exit 1
vexa_node_env "$work" shot STOP || exit 1

# The notification service: dunst on a session bus of this run's own, whose configuration has no
# service files (the bus must not start a second daemon on its own). Both are stopped by cleanup.
notification_service=
if command -v dbus-daemon >/dev/null 2>&1 && command -v dunst >/dev/null 2>&1; then
  sed "s|@LISTEN_DIR@|$work|" "$(dirname "$0")/private_bus.conf" >"$work/bus.conf"
  # Forks once it listens: first line its address, second its process id.
  bus=$(timeout 10 dbus-daemon --config-file="$work/bus.conf" --fork --print-address=1 --print-pid=1) ||
    fail "the session bus did not start"
  pids+=("$(sed -n 2p <<<"$bus")")
  DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$bus")
  export DBUS_SESSION_BUS_ADDRESS
  dunst >"$work/dunst.log" 2>&1 &
  pids+=($!)
  owned() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications | grep -q 'boolean true'
  }
  vexa_wait_for 10 owned || {
    cat "$work/dunst.log"
    fail "dunst did not take the notification service's name"
  }
  notification_service=dunst
  echo "notifications: dunst on $DBUS_SESSION_BUS_ADDRESS"
else
  # No bus of its own: the application must not reach the desktop's of whoever runs the test.
  unset DBUS_SESSION_BUS_ADDRESS
  echo "notifications: the tray's balloon (dbus-daemon or dunst is not installed)"
fi
vexa_start_node "$node" "$work/node.out" || fail "the node cannot be started"
node_pid=$VEXA_NODE_PID
log=$VEXA_NODE_LOG
show_log() {
  echo "--- service log (last 60 lines) ---"
  tail -n 60 "$log" 2>/dev/null | cut -c1-400
}
alive() { kill -0 "$node_pid" 2>/dev/null || fail "the application ended early: $(tail -n 20 "$work/node.out")"; }

icon=
find_icon() { icon=$(vexa_tray_icon); }
vexa_wait_for 30 find_icon || {
  tail -n 40 "$work/node.out"
  fail "the tray icon did not appear"
}
vexa_wait_for 30 grep -q '"Vexa Node Desktop started"' "$log" || fail "the shell did not start"
vexa_wait_for 60 grep -q '"msg":"connected"' "$log" || { show_log; fail "the node did not connect to NATS"; }
vexa_wait_for 30 grep -q '"desiredState":"STOP"' "$log" || { show_log; fail "the node did not take the backend's STOP"; }

open_menu() { vexa_open_menu "$icon" || fail "the menu did not open"; }
# Rows of the fixed menu under Xvfb's default font, from the menu's top: the status line's
# disc within the first row, "Run" at 100 and "Stop" at 122 (the four status rows and a
# separator above them never change in number).
click_row() {
  open_menu
  xdotool mousemove $((X + WIDTH / 2)) $((Y + $1)) click 1
}
# Grabs the screen with the menu open into $1 until every check holds: "x y width height rrggbb",
# a rectangle relative to the menu's top left corner holding a pixel of that colour.
shoot_menu() {
  local out=$1 deadline=$((SECONDS + 30)) check x y w h color failed
  shift
  open_menu
  local mx=$X my=$Y
  while :; do
    "$grab" "$out" || fail "screenshot failed"
    failed=
    for check in "$@"; do
      read -r x y w h color <<<"$check"
      "$grab" --has-color "$out" $((mx + x)) $((my + y)) "$w" "$h" "$color" >/dev/null || {
        failed=$check
        break
      }
    done
    [ -n "$failed" ] || return 0
    ((SECONDS < deadline)) || {
      read -r x y w h color <<<"$failed"
      "$grab" --has-color "$out" $((mx + x)) $((my + y)) "$w" "$h" "$color"
      show_log
      fail "the menu does not show what it should ($out)"
    }
    sleep 0.5 # poll interval
  done
}
# The tray icon alone, enlarged 8 times, once its badge shows the colour of the state:
#   shoot_icon <state> <rrggbb>
shoot_icon() {
  local out=$artifacts/tray-icon-$1.png full=$work/icon-screen.png deadline=$((SECONDS + 60))
  eval "$(xdotool getwindowgeometry --shell "$icon")"
  while :; do
    "$grab" "$full" || fail "screenshot failed"
    if "$grab" --has-color "$full" "$X" "$Y" "$WIDTH" "$HEIGHT" "$2" >/dev/null; then
      "$grab" --crop "$full" "$X" "$Y" "$WIDTH" "$HEIGHT" 8 "$out" || fail "cannot crop the icon"
      echo "tray icon ($1): $out"
      return 0
    fi
    ((SECONDS < deadline)) || {
      "$grab" --has-color "$full" "$X" "$Y" "$WIDTH" "$HEIGHT" "$2"
      show_log
      fail "the tray icon does not show the $1 state"
    }
    sleep 0.5 # poll interval
  done
}
# Badge colours of the icon: disc, open ring, square (the light panel variant), triangle.
icon_running=0bda51
icon_busy=ffa500
icon_stopped=6b7280
icon_error=dc143c
# The first row's status disc, and dark (enabled) text in the "Workload Status" row.
green_status="4 2 26 20 0bda51"
orange_status="4 2 26 20 ffa500"
red_status="4 2 26 20 dc143c"
workload_status_enabled="30 46 120 16 000000"
run_state() { curl -fsS "$VEXA_WORLD_ADMIN_URL/nodes/$VEXA_NODE_ID" | grep -q "\"runState\":\"$1\""; }
since() { tail -n +$(($1 + 1)) "$log" | grep -q -- "$2"; }
running_cluster() { [ -n "$(vexa_cluster_containers running)" ]; }
no_running_cluster() { [ -z "$(vexa_cluster_containers running)" ]; }

shoot_icon stopped "$icon_stopped"

# "Run" in the real menu: the shell stores RUN in the backend and the node builds its cluster.
mark=$(wc -l <"$log")
click_row 100
vexa_wait_for 30 run_state RUN || fail "the Run click did not reach the backend"
vexa_wait_for 30 since "$mark" '"desiredState":"RUN"' || { show_log; fail "the node did not take RUN"; }
started=$SECONDS
# While the cluster starts: the busy icon, and the menu whose status line names the step.
vexa_wait_for 60 since "$mark" '"actualState":"CLUSTER_STARTING"' || { show_log; fail "the node did not start its cluster"; }
shoot_icon starting "$icon_busy"
if since "$mark" '"actualState":"OPERATOR_STARTING"\|"actualState":"RUN"'; then
  echo "warning: the cluster was up before the starting menu could be shown"
else
  shoot_menu "$artifacts/tray-menu-starting.png" "$orange_status"
  echo "screenshot: $artifacts/tray-menu-starting.png"
fi
# Creating the cluster takes 10-15 s on a quiet machine, minutes on a loaded one.
vexa_wait_for 480 since "$mark" '"actualState":"RUN"' || { show_log; fail "the node did not reach RUN"; }
echo "node running after $((SECONDS - started)) s"
alive
since "$mark" '"msg":"creating operator"' || { show_log; fail "no operator was created"; }
since "$mark" '"msg":"creating resource"' || { show_log; fail "no node resource was created"; }
running_cluster || fail "no container of the local cluster runs"
echo "cluster containers: $(vexa_cluster_containers running | tr '\n' ' ')"

# The running node's menu as the status ticker leaves it: green status line, the workload and
# port status sub-menus enabled.
shoot_menu "$artifacts/tray-menu.png" "$green_status" "$workload_status_enabled"
xdotool key Escape
shoot_icon running "$icon_running"
size=$(stat -c %s "$artifacts/tray-menu.png")
echo "screenshot: $artifacts/tray-menu.png ($size bytes)"
[ "$size" -gt 2000 ] || fail "screenshot is suspiciously small"

# The node stops by itself while it should run: its server container is stopped behind its
# back. The tray says so in a notification; the node then starts its cluster again.
mark=$(wc -l <"$log")
server=$(vexa_cluster_containers running | grep -- '-server-' | head -n 1)
[ -n "$server" ] || fail "no server container runs"
docker stop "$server" >/dev/null || fail "cannot stop $server"
vexa_wait_for 120 since "$mark" '"kind":"nodeStopped"' || { show_log; fail "no notification that the node stopped"; }
if [ -n "$notification_service" ]; then
  vexa_wait_for 10 grep -q '"route":"notification service"' "$log" ||
    { show_log; fail "the notification did not go to $notification_service"; }
fi
sleep 1 # the notification is drawn after the log line
"$grab" "$artifacts/tray-notification.png" || fail "screenshot failed"
echo "notification: $artifacts/tray-notification.png"
vexa_wait_for 480 since "$mark" '"actualState":"RUN"' || { show_log; fail "the node did not run again"; }
vexa_wait_for 30 since "$mark" '"kind":"nodeRecovered"' || { show_log; fail "no notification that the node runs again"; }
alive

# "Stop" in the real menu, the question answered with its default button ("Yes").
mark=$(wc -l <"$log")
click_row 122
question=
find_question() { question=$(vexa_dialog_window); }
vexa_wait_for 10 find_question || fail "no stop question"
xdotool windowfocus --sync "$question" 2>/dev/null || true
xdotool key Return
vexa_wait_for 30 run_state STOP || fail "the Stop click did not reach the backend"
vexa_wait_for 30 since "$mark" '"desiredState":"STOP"' || { show_log; fail "the node did not take STOP"; }
vexa_wait_for 120 since "$mark" '"msg":"vexa node stopped"' || { show_log; fail "the node did not stop"; }
vexa_wait_for 60 no_running_cluster || fail "cluster containers still run: $(vexa_cluster_containers running)"
[ -n "$(vexa_cluster_containers)" ] || fail "stopping removed the cluster instead of stopping it"
alive
shoot_menu "$artifacts/tray-menu-stopped.png" "$red_status"
echo "stop clicked in the real menu: the backend holds STOP, the node stopped, its cluster is down"
xdotool key Escape
shoot_icon stopped "$icon_stopped"

# Without an API key the node cannot work: the icon shows the error.
config=$HOME/.config/vexa-node/config.json
[ -w "$config" ] || fail "no configuration file at $config"
sed -i 's/"apiKey":"[^"]*"/"apiKey":""/' "$config"
shoot_icon error "$icon_error"
# The key question pops up; the menu is shot beside it.
shoot_menu "$artifacts/tray-menu-error.png" "$red_status"

# Quit through the signal path: the application must end by itself.
xdotool key Escape
kill -TERM "$node_pid"
vexa_wait_for 60 bash -c "! kill -0 $node_pid" || fail "the application did not end on SIGTERM"
vexa_remove_cluster || fail "the local cluster could not be removed"
exit 0
