#!/bin/bash
# "vexa-node ctl doctor" on a healthy world: the node runs headless against the test world with
# every party, reaches actual state "RUN" (cluster, operator and node resource in place), and
# then every check must be ok, asked through the running node's socket and with no node to ask
# (the checks run in the ctl process). Prints how long each doctor run took (figures only,
# nothing depends on them). Then "ctl diagnose" writes its bundle, which must hold the cluster's
# containers and the Kubernetes summaries and no API key, JWT or seed. Last, with the node ended
# and its cluster's server stopped, the cluster checks must say so.
#
#   doctor_healthy.sh <vexa-node> <artifact dir>
#
# Needs VEXA_WORLD_ENV_FILE naming the env file of a running world with every party, and the
# local cluster to itself: run it under `flock /tmp/vexa-node-cluster.lock`.
set -u
node=$1 artifacts=$2
fail() {
  echo "FAIL: $*"
  exit 1
}
command -v docker >/dev/null || fail "the docker client is not installed"
# shellcheck source=../world/node_env.sh
. "$(dirname "$0")/../world/node_env.sh"
why=$(vexa_world_problem) && fail "$why"

work=$(mktemp -d)
pids=()
cluster_made=
cleanup() {
  vexa_stop_pids
  if [ -n "$cluster_made" ]; then
    vexa_remove_cluster || echo "warning: the local cluster could not be removed"
  fi
  [ -d "$artifacts" ] && cp "$work/home/.local/state/vexa-node/service.log" "$artifacts/doctor-service.log" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$artifacts"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

vexa_node_env "$work" doctor RUN || exit 1
VEXA_NODE_ARGS+=(--headless)
vexa_start_node "$node" "$work/node.out" || fail "the node cannot be started"
log=$VEXA_NODE_LOG
show_log() {
  echo "--- service log (last 40 lines) ---"
  tail -n 40 "$log" 2>/dev/null | cut -c1-400
}
vexa_wait_for 480 grep -q '"actualState":"RUN"' "$log" || { show_log; fail "the node did not reach RUN"; }

# Through the running node, then from the ctl process alone (another runtime folder: no socket).
for how in running alone; do
  env=()
  [ "$how" = running ] || env=(XDG_RUNTIME_DIR="$work/no-runtime")
  out=$work/doctor-$how.json
  env "${env[@]}" "$node" ctl doctor --json >"$out"
  code=$?
  env "${env[@]}" "$node" ctl doctor >"$artifacts/doctor-$how.txt"
  cat "$artifacts/doctor-$how.txt"
  [ "$code" = 0 ] || { show_log; fail "ctl doctor ($how) exits $code"; }
  grep -q "\"running\":$([ "$how" = running ] && echo true || echo false)" "$out" ||
    fail "ctl doctor ($how) did not say whether a node runs: $(cat "$out")"
  bad=$(grep -o '"title":"[^"]*","verdict":"\(warning\|failing\)"' "$out")
  [ -z "$bad" ] || fail "not every check is ok ($how): $bad"
  grep -q '"id":"operator","title":"Node operator","verdict":"ok"' "$out" || fail "no operator check ($how)"
  # Figures: wall time of five runs.
  times=()
  for _ in 1 2 3 4 5; do
    times+=("$( { /usr/bin/time -f %e env "${env[@]}" "$node" ctl doctor --json >/dev/null; } 2>&1)")
  done
  echo "figure: ctl doctor ($how), healthy world, seconds per run: ${times[*]}"
done

bundle=$work/bundle.tar.gz
"$node" ctl diagnose --output "$bundle" || fail "ctl diagnose failed"
mkdir "$work/bundle"
tar -xzf "$bundle" -C "$work/bundle" || fail "the bundle cannot be unpacked"
cp "$bundle" "$artifacts/doctor-diagnostics.tar.gz"
top=$(ls "$work/bundle")
for f in config.json checks.json checks.txt build.json logs/service.log engine/version.json \
  engine/info.json cluster/containers.json kubernetes/nodes.json kubernetes/pods.json; do
  [ -s "$work/bundle/$top/$f" ] || fail "the bundle lacks $f"
done
grep -q '"name": "k3d-vexa-node-server-0"' "$work/bundle/$top/cluster/containers.json" ||
  fail "the bundle does not list the server container"
key=$(grep -o '"apiKey":"[^"]*"' "$XDG_CONFIG_HOME/vexa-node/config.json" | cut -d'"' -f4)
[ -n "$key" ] || fail "no API key in the node's configuration"
! grep -rqF -- "$key" "$work/bundle" || fail "the API key is in the bundle"
! grep -rqE 'eyJ[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{4,}\.' "$work/bundle" || fail "a JWT is in the bundle"
! grep -rqE 'S[UAO][A-Z2-7]{56}' "$work/bundle" || fail "a NATS seed is in the bundle"
echo "bundle: $(tar -tzf "$bundle" | wc -l) files, $(stat -c %s "$bundle") bytes, no secret found"

# The node ends, then its cluster's server is stopped behind its back: the cluster checks say so
# and what to do, and doctor still exits 0 (warnings only: "Run" brings the cluster back).
kill "$VEXA_NODE_PID"
wait "$VEXA_NODE_PID" 2>/dev/null
docker stop k3d-vexa-node-server-0 >/dev/null || fail "cannot stop the cluster's server"
out=$work/doctor-stopped.json
"$node" ctl doctor --json >"$out" || fail "ctl doctor with the cluster stopped exits $?: $(cat "$out")"
grep -q '"running":false' "$out" || fail "a node still answers"
grep -q '"id":"cluster-server","title":"Cluster server","verdict":"warning","finding":"The cluster'"'"'s server container k3d-vexa-node-server-0 is not running (exited)","fix":"Choose \\"Run\\" in the menu (or: vexa-node ctl run); the node makes and starts its cluster"' "$out" ||
  fail "the stopped server is not reported as it should be: $(cat "$out")"
grep -q '"id":"cluster-api","title":"Cluster API","verdict":"warning","finding":"Not checked: the cluster'"'"'s server is not running"' "$out" ||
  fail "the cluster API check does not follow the server"
echo "PASS"
