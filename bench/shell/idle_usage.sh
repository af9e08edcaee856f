#!/bin/bash
# Idle cost of the running desktop application: CPU time used over a window (default 120 s)
# as a percentage of one core, and resident memory at its end.
#
#   bench/shell/idle_usage.sh <vexa-node> [seconds]
#
# The application runs with its own HOME under Xvfb with trayer as tray host when they are
# installed (else Qt's offscreen platform), its endpoints on loopback: the test world's when
# VEXA_WORLD_ENV_FILE names a running world's env file, else closed loopback ports. Only builds
# whose endpoints can be moved to loopback may be measured (not production builds).
set -u
node=$1
window=${2:-120}

work=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
wait_for() {
  local limit=$1; shift
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2  # poll interval
  done
}

if command -v Xvfb >/dev/null && command -v trayer >/dev/null && command -v xwininfo >/dev/null; then
  for n in $(seq 141 190); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then export DISPLAY=":$n"; break; fi
  done
  Xvfb "$DISPLAY" -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  wait_for 10 xwininfo -root || { echo "Xvfb did not start"; exit 1; }
  trayer --edge top --align right --widthtype pixel --width 64 --height 32 >/dev/null 2>&1 &
  pids+=($!)
  export QT_QPA_PLATFORM=xcb
  host="Xvfb + trayer"
else
  export QT_QPA_PLATFORM=offscreen
  host="offscreen (no tray host)"
fi

# shellcheck source=../../tests/world/node_env.sh
. "$(dirname "$0")/../../tests/world/node_env.sh"
vexa_node_env "$work" idle || exit 1
if [ -n "$VEXA_NODE_ID" ]; then
  network="local network (test world), node stopped, NATS connected"
else
  network="no backend (closed loopback ports), no API key"
fi
# No container engine: the node idles without a cluster to watch.
export DOCKER_HOST=unix://$work/no-engine.sock

"$node" >"$work/node.out" 2>&1 &
pid=$!
pids+=($pid)
log=$HOME/.local/state/vexa-node/service.log
wait_for 30 grep -q '"Vexa Node Desktop started"' "$log" || {
  echo "the application did not start its menu"; tail -n 30 "$work/node.out"; exit 1; }
# Start-up work (first refreshes, key check) settles before the window opens.
sleep 5

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
c0=$(cpu)
t0=$(date +%s.%N)
sleep "$window"
c1=$(cpu)
t1=$(date +%s.%N)
rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
awk -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" -v hz="$ticks" -v rss="$rss_kb" -v host="$host" -v net="$network" 'BEGIN {
  secs = t1 - t0; cpu = (c1 - c0) / hz;
  printf "tray host: %s\nnode: %s\n", host, net;
  printf "window: %.1f s, CPU time: %.2f s, CPU: %.3f %% of one core\n", secs, cpu, 100 * cpu / secs;
  printf "resident memory: %.1f MB\n", rss / 1024;
}'
