#!/bin/bash
# Idle cost of the desktop application with its node running on the local network: CPU time
# used over a window (default 120 s) as a percentage of one core, and resident memory.
#
#   flock /tmp/vexa-node-cluster.lock bench/shell/idle_usage.sh <vexa-node> [seconds] [mode]
#
# Modes: "run" (default) holds the node at "RUN". "operator-never-ready" starts the node with a
# copy of the world's start files whose cluster configuration tells the node image (the API
# stand-in, --start-delay-ms) not to start any container for a day: the operator's pod stays
# in ContainerCreating, as behind a volume or network set-up that never completes, and the
# node stays "OPERATOR_STARTING". The window then opens only after the first minutes after the
# start, during which the node may be looked at more closely.
#
# Beside it, under the same tray host, it measures bench_tray_floor of the same build (a bare Qt
# tray icon with a menu; VEXA_TRAY_FLOOR names another program) so that the memory figure
# reads against what the toolkit alone takes on this machine.
#
# Needs VEXA_WORLD_ENV_FILE naming the env file of a running world with every party, e.g.
#   VEXA_WORLD_PARTIES=all VEXA_WORLD_DIR=build-dev/world-all tests/world/world up
#   VEXA_WORLD_ENV_FILE=build-dev/world-all/world.env bench/shell/idle_usage.sh ...
# and a build whose endpoints can be moved to loopback (the dev preset, not production). The
# application runs with its own HOME under Xvfb with trayer as tray host when they are installed
# (else Qt's offscreen platform). Its node is held at RUN by the backend; once it reports actual
# state "RUN" (cluster up) and has settled, nothing changes during the window. The local cluster
# is built, so hold the cluster lock as shown; it is removed at the end.
set -u
node=$1
window=${2:-120}
mode=${3:-run}
floor=${VEXA_TRAY_FLOOR:-$(dirname "$node")/../../bench/shell/bench_tray_floor}
case "$mode" in
  run)
    settle=20 # seconds after actual "RUN" before the window opens: the first status turns
    reached=RUN
    ;;
  operator-never-ready)
    # Past the close look after a start (two minutes), with room for the status turns.
    settle=150
    reached=OPERATOR_STARTING
    ;;
  *)
    echo "FAIL: unknown mode $mode (run, operator-never-ready)"
    exit 1
    ;;
esac

fail() {
  echo "FAIL: $*"
  exit 1
}

# shellcheck source=../../tests/world/node_env.sh
. "$(dirname "$0")/../../tests/world/node_env.sh"
why=$(vexa_world_problem) && fail "$why"

work=$(mktemp -d)
pids=()
cluster_made=
cleanup() {
  vexa_stop_pids
  [ -z "$cluster_made" ] || vexa_remove_cluster || echo "warning: the local cluster could not be removed"
  rm -rf "$work"
}
trap cleanup EXIT

if command -v Xvfb >/dev/null && command -v trayer >/dev/null && command -v xwininfo >/dev/null &&
  command -v xdotool >/dev/null; then
  vexa_tray_host "$work" || exit 1
  host="Xvfb + trayer"
else
  export QT_QPA_PLATFORM=offscreen
  host="offscreen (no tray host)"
fi

vexa_node_env "$work" idle RUN || exit 1
if [ "$mode" = operator-never-ready ]; then
  cp -r "$VEXA_WORLD_BOOTSTRAP_ROOT" "$work/bootstrap"
  cluster_yml=$(find "$work/bootstrap" -name cluster.yml | head -n 1)
  if [ -z "$cluster_yml" ] || ! grep -q '^    extraArgs:$' "$cluster_yml"; then
    fail "no k3s extraArgs in the world's cluster.yml"
  fi
  sed -i 's|^    extraArgs:$|&\n      - arg: "--start-delay-ms=86400000"\n        nodeFilters: ["server:*"]|' \
    "$cluster_yml"
  # shellcheck disable=SC2034 # read by vexa_start_node
  VEXA_NODE_ARGS=(--bootstrap-local-path "$work/bootstrap")
fi
vexa_start_node "$node" "$work/node.out" || fail "the node cannot be started"
pid=$VEXA_NODE_PID
log=$VEXA_NODE_LOG
vexa_wait_for 30 grep -q '"Vexa Node Desktop started"' "$log" || {
  tail -n 30 "$work/node.out"
  fail "the application did not start its menu"
}
vexa_wait_for 480 grep -q "\"actualState\":\"$reached\"" "$log" || {
  tail -n 40 "$log" | cut -c1-300
  fail "the node did not reach $reached"
}
[ -n "$(vexa_cluster_containers running)" ] || fail "no container of the local cluster runs"
# The state must have held for the whole settle time (a start that failed and was made again
# opens a new settle time, three at most).
for ((attempt = 1; ; attempt++)); do
  held=$(wc -l <"$log")
  sleep "$settle"
  kill -0 "$pid" 2>/dev/null || fail "the application ended"
  tail -n +$((held + 1)) "$log" | grep -q '"changing actual state"' || break
  ((attempt < 3)) || fail "the actual state did not hold at $reached for $settle s"
  echo "note: the actual state changed while settling; settling again"
  vexa_wait_for 480 bash -c "tail -n 1 <(grep '\"changing actual state\"' '$log') | grep -q '\"actualState\":\"$reached\"'" ||
    fail "the node did not come back to $reached"
done

ticks=$(getconf CLK_TCK)
# Own user+system time, and that of waited-for children (processes the refreshes may start).
cpu() { awk '{print $14 + $15, $16 + $17}' "/proc/$pid/stat"; }
read -r own0 kids0 < <(cpu)
# The cluster's API server (the node image's entry point) answers every probe: its CPU time too,
# when its process is visible from here.
server=$(vexa_cluster_containers running | grep -- '-server-' | head -n 1)
spid=$(docker inspect -f '{{.State.Pid}}' "$server" 2>/dev/null)
scpu() { [ -r "/proc/$spid/stat" ] && awk '{print $14 + $15}' "/proc/$spid/stat" || echo -; }
server0=$(scpu)
lines0=$(wc -l <"$log")
t0=$(date +%s.%N)
sleep "$window"
read -r own1 kids1 < <(cpu)
server1=$(scpu)
t1=$(date +%s.%N)
lines1=$(wc -l <"$log")
kill -0 "$pid" 2>/dev/null || fail "the application ended during the window"
tail -n +$((lines0 + 1)) "$log" | grep -q '"changing actual state"' &&
  echo "warning: the actual state changed during the window"
[ "$mode" = run ] || ! grep -q '"actualState":"RUN"' "$log" ||
  echo "warning: the operator came up, the node reached RUN"
rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
hwm_kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
awk -v o0="$own0" -v o1="$own1" -v k0="$kids0" -v k1="$kids1" -v t0="$t0" -v t1="$t1" \
  -v hz="$ticks" -v rss="$rss_kb" -v hwm="$hwm_kb" -v host="$host" -v th="$threads" \
  -v lines=$((lines1 - lines0)) -v mode="$mode" -v settle="$settle" \
  -v s0="$server0" -v s1="$server1" 'BEGIN {
  secs = t1 - t0; own = (o1 - o0) / hz; kids = (k1 - k0) / hz;
  printf "tray host: %s\n", host;
  if (mode == "run")
    printf "node: local network (test world), actual state RUN, cluster up, nothing changing\n";
  else
    printf "node: local network (test world), operator never ready, actual state OPERATOR_STARTING for %d s before the window\n", settle;
  printf "window: %.1f s, CPU time: %.2f s (children %.2f s), CPU: %.3f %% of one core\n",
         secs, own, kids, 100 * (own + kids) / secs;
  printf "resident memory: %.1f MB (peak %.1f MB), threads: %d, log lines in the window: %d\n",
         rss / 1024, hwm / 1024, th, lines;
  if (s0 != "-" && s1 != "-")
    printf "cluster API server (node container): CPU time %.2f s, CPU: %.3f %% of one core\n",
           (s1 - s0) / hz, 100 * (s1 - s0) / hz / secs;
}'
# What the resident memory is made of: anonymous (heap, arenas, stacks) against file-backed
# pages, and the mappings that hold the most.
echo "resident memory by kind (smaps_rollup):"
grep -E '^(Rss|Pss_Anon|Pss_File|Pss_Shmem|Anonymous):' "/proc/$pid/smaps_rollup" | sed 's/^/  /'
echo "largest mappings by resident size:"
awk '
  /^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6) ? $6 : "[anon]" }
  /^Rss:/ { rss[name] += $2 }
  END { for (n in rss) if (rss[n] >= 256) printf "  %7.1f MB  %s\n", rss[n] / 1024, n }
' "/proc/$pid/smaps" | sort -rn | head -n 15
echo "malloc arenas (64 MB-aligned anonymous regions): $(grep -cE '^[0-9a-f]*[048c]000000-' "/proc/$pid/maps")"
if ((lines1 > lines0)); then
  echo "log messages in the window:"
  tail -n +$((lines0 + 1)) "$log" | head -n $((lines1 - lines0)) |
    sed -n 's/.*"logger":"\([^"]*\)","msg":"\([^"]*\)".*/  \1: \2/p' | sort | uniq -c | sort -rn | head -n 10
fi
kill -TERM "$pid"
if [ -x "$floor" ]; then
  "$floor" >"$work/floor.out" 2>&1 &
  fpid=$!
  pids+=("$fpid")
  sleep 10 # its start is over in under a second; the icon is docked by then
  if kill -0 "$fpid" 2>/dev/null; then
    frss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$fpid/status")
    awk -v f="$frss_kb" -v r="$rss_kb" 'BEGIN {
      printf "bare Qt tray program (%s): %.1f MB resident; the application holds %.1f MB above it\n",
             "bench_tray_floor", f / 1024, (r - f) / 1024 }'
    kill -TERM "$fpid"
  else
    echo "warning: $floor ended early: $(tail -n 3 "$work/floor.out")"
  fi
fi
vexa_wait_for 60 bash -c "! kill -0 $pid" || echo "warning: the application did not end on SIGTERM"
