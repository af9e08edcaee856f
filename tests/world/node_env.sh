# Sourced by scripts that run the real desktop application against the test world (the tray
# screenshot test, the idle benchmark). Bash only. Functions:
#
#   vexa_wait_for SECONDS COMMAND...   polls until COMMAND succeeds; 1 when the time ran out
#   vexa_tray_host DIR                 a private X server with trayer as tray host
#   vexa_tray_icon                     prints the window of the application's tray icon
#   vexa_menu_geometry                 the open tray menu's X, Y, WIDTH, HEIGHT (1: none open)
#   vexa_open_menu ICON                opens the tray menu (right click on ICON), sets its geometry
#   vexa_dialog_window                 prints the window of an open dialog of the application
#   vexa_node_env DIR PREFIX [STATE]   private home, world endpoints, seeded account and node
#   vexa_cluster_containers [running]  names of the local cluster's containers
#   vexa_remove_cluster                removes the local cluster with its network and volume
#   vexa_world_problem                 prints why $VEXA_WORLD_ENV_FILE is no world with every
#                                      party (1: nothing wrong)
#   vexa_stop_pids                     stops the processes of `pids`, last started first
#
# Processes started here are appended to the caller's array `pids`, for its clean-up to stop.

# The local cluster's fixed name: one machine has one such cluster, so callers that build it
# hold /tmp/vexa-node-cluster.lock (taken around the whole run, not here).
VEXA_CLUSTER_NAME=vexa-node

vexa_world_problem() {
  if [ ! -r "${VEXA_WORLD_ENV_FILE:-}" ]; then
    echo "no world env file (VEXA_WORLD_ENV_FILE=${VEXA_WORLD_ENV_FILE:-})"
  elif ! grep -q '^VEXA_WORLD_BOOTSTRAP_ROOT=' "$VEXA_WORLD_ENV_FILE"; then
    echo "the world of $VEXA_WORLD_ENV_FILE has no container engine and start files (start it with VEXA_WORLD_PARTIES=all)"
  else
    return 1
  fi
}

vexa_stop_pids() {
  local i p
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}

vexa_wait_for() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2 # poll interval
  done
}

# Xvfb on a display it picks itself (no race with other servers starting at the same time) and
# trayer docked at its top right corner. Exports DISPLAY and QT_QPA_PLATFORM=xcb; logs in DIR.
vexa_tray_host() {
  local dir=$1
  : >"$dir/display"
  Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
  pids+=($!)
  vexa_wait_for 10 test -s "$dir/display" || {
    cat "$dir/xvfb.log"
    echo "Xvfb did not start"
    return 1
  }
  DISPLAY=:$(tr -d '\n' <"$dir/display")
  export DISPLAY QT_QPA_PLATFORM=xcb
  vexa_wait_for 10 xwininfo -root || {
    echo "Xvfb on $DISPLAY does not answer"
    return 1
  }
  trayer --edge top --align right --widthtype pixel --width 64 --height 32 --transparent false \
    --tint 0x404040 --SetDockType true >"$dir/trayer.log" 2>&1 &
  pids+=($!)
  vexa_wait_for 10 xdotool search --class trayer || {
    cat "$dir/trayer.log"
    echo "trayer did not start"
    return 1
  }
}

# The icon: the application's window docked inside trayer's panel (small, at the top edge).
vexa_tray_icon() {
  local w X Y WIDTH HEIGHT SCREEN WINDOW
  for w in $(xdotool search --onlyvisible --class vexa-node 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$w")"
    if [ "$WIDTH" -le 64 ] && [ "$HEIGHT" -le 64 ] && [ "$Y" -lt 32 ]; then
      echo "$w"
      return 0
    fi
  done
  return 1
}

# The open menu: the application's tall window. Sets X, Y, WIDTH, HEIGHT to its geometry.
vexa_menu_geometry() {
  local w
  for w in $(xdotool search --onlyvisible --class vexa-node 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$w")"
    [ "$HEIGHT" -gt 200 ] && return 0
  done
  return 1
}

# Closes a menu left open, then opens the menu of the icon window $1 and sets its geometry.
vexa_open_menu() {
  local icon=$1
  xdotool key Escape
  vexa_wait_for 10 vexa_menu_closed || true
  eval "$(xdotool getwindowgeometry --shell "$icon")"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 3
  vexa_wait_for 10 vexa_menu_geometry || return 1
  vexa_menu_geometry
}
vexa_menu_closed() { ! vexa_menu_geometry; }

# A question or message box: wider than the icon, lower than the menu.
vexa_dialog_window() {
  local w X Y WIDTH HEIGHT SCREEN WINDOW
  for w in $(xdotool search --onlyvisible --class vexa-node 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$w")"
    if [ "$HEIGHT" -lt 200 ] && [ "$WIDTH" -gt 150 ]; then
      echo "$w"
      return 0
    fi
  done
  return 1
}

# vexa_node_env DIR PREFIX [STATE]: a private home and temporary folder under DIR, the endpoints
# of the running world (from VEXA_WORLD_ENV_FILE) or closed loopback ports, and, with a world, an
# account and a node that the backend holds in run state STATE (default STOP) with this node's
# key on disk, so the node connects at once. With a world that has the container engine and the
# start files, the node uses that engine, takes its start files from the world's bootstrap root
# (VEXA_NODE_ARGS) and runs without registry proxies (they only lengthen the start here; the
# end-to-end test covers them).
# Sets VEXA_NODE_ID to the seeded node's id (empty when no account was made).
vexa_node_env() {
  local dir=$1 prefix=$2 state=${3:-STOP}
  export HOME=$dir/home XDG_CONFIG_HOME=$dir/home/.config XDG_STATE_HOME=$dir/home/.local/state
  export TMPDIR=$dir/tmp XDG_RUNTIME_DIR=$dir/runtime
  mkdir -p "$HOME" "$TMPDIR"
  mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
  export VEXA_NODE_BACKEND_URL=http://127.0.0.1:9 VEXA_NODE_NATS_URL=nats://127.0.0.1:9
  export VEXA_NODE_DASHBOARD_URL=http://127.0.0.1:9/dashboard
  VEXA_NODE_ID=
  VEXA_NODE_ARGS=()
  if [ -n "${VEXA_WORLD_ENV_FILE:-}" ] && [ -r "$VEXA_WORLD_ENV_FILE" ]; then
    # KEY=VALUE lines; VEXA_NODE_BACKEND_URL and VEXA_NODE_NATS_URL among them.
    set -a
    # shellcheck disable=SC1090
    . "$VEXA_WORLD_ENV_FILE"
    set +a
  fi
  local options=
  if [ -n "${VEXA_WORLD_DOCKER_HOST:-}" ] && [ -n "${VEXA_WORLD_BOOTSTRAP_ROOT:-}" ]; then
    export DOCKER_HOST=$VEXA_WORLD_DOCKER_HOST
    VEXA_NODE_ARGS=(--bootstrap-local-path "$VEXA_WORLD_BOOTSTRAP_ROOT")
    options=',"startOptions":{"disableProxies":true}'
  fi
  if [ -n "${VEXA_WORLD_ADMIN_URL:-}" ] && command -v curl >/dev/null; then
    local node_id account key
    node_id=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
    account=$prefix-$node_id
    key=key-$node_id
    curl -fsS -X POST "$VEXA_WORLD_ADMIN_URL/accounts" \
      -d "{\"id\":\"$account\",\"apiKeys\":[\"$key\"]}" >/dev/null &&
      curl -fsS -X POST "$VEXA_WORLD_ADMIN_URL/nodes" \
        -d "{\"nodeId\":\"$node_id\",\"account\":\"$account\",\"runState\":\"$state\"$options}" \
        >/dev/null ||
      {
        echo "cannot prepare the world's account"
        return 1
      }
    mkdir -p "$XDG_CONFIG_HOME/vexa-node"
    (
      umask 077
      printf '{"nodeId":"%s","apiKey":"%s"}' "$node_id" "$key" >"$XDG_CONFIG_HOME/vexa-node/config.json"
    )
    VEXA_NODE_ID=$node_id
  fi
}

vexa_cluster_containers() {
  local filter=()
  [ "${1:-}" != running ] || filter=(--filter status=running)
  docker ps -a --filter "label=k3d.cluster=$VEXA_CLUSTER_NAME" "${filter[@]}" --format '{{.Names}}'
}

vexa_remove_cluster() {
  local ids
  ids=$(docker ps -aq --filter "label=k3d.cluster=$VEXA_CLUSTER_NAME")
  # shellcheck disable=SC2086
  [ -z "$ids" ] || docker rm -f -v $ids >/dev/null
  docker network rm "k3d-$VEXA_CLUSTER_NAME" >/dev/null 2>&1
  docker volume rm -f "k3d-$VEXA_CLUSTER_NAME-images" >/dev/null 2>&1
  [ -z "$(vexa_cluster_containers)" ]
}

# vexa_start_node PROGRAM OUT: the node of vexa_node_env, started in the background with its
# output in OUT, after removing a cluster a killed run left (the caller holds the cluster lock).
# Sets cluster_made=1 (the caller's cleanup removes the cluster), VEXA_NODE_PID (also appended to
# the caller's pids) and VEXA_NODE_LOG.
vexa_start_node() {
  local program=$1 out=$2
  [ -n "$VEXA_NODE_ID" ] || { echo "no node was seeded in the world"; return 1; }
  cluster_made=1
  vexa_remove_cluster || { echo "a local cluster from an earlier run cannot be removed"; return 1; }
  "$program" "${VEXA_NODE_ARGS[@]}" >"$out" 2>&1 &
  VEXA_NODE_PID=$!
  pids+=("$VEXA_NODE_PID")
  VEXA_NODE_LOG=$XDG_STATE_HOME/vexa-node/service.log
}
