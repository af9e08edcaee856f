# Sourced by scripts that run the real application against the test world.
# vexa_node_env DIR PREFIX: a private home under DIR, the endpoints of the running world (from
# VEXA_WORLD_ENV_FILE) or closed loopback ports, and, with a world, an account and a node that
# the backend keeps stopped with this node's key on disk, so the node connects and idles.
# Sets VEXA_NODE_ID to the seeded node's id (empty when no account was made).
vexa_node_env() {
  local dir=$1 prefix=$2
  export HOME=$dir/home XDG_CONFIG_HOME=$dir/home/.config XDG_STATE_HOME=$dir/home/.local/state
  mkdir -p "$HOME"
  export VEXA_NODE_BACKEND_URL=http://127.0.0.1:9 VEXA_NODE_NATS_URL=nats://127.0.0.1:9
  export VEXA_NODE_DASHBOARD_URL=http://127.0.0.1:9/dashboard
  VEXA_NODE_ID=
  if [ -n "${VEXA_WORLD_ENV_FILE:-}" ] && [ -r "$VEXA_WORLD_ENV_FILE" ]; then
    # KEY=VALUE lines; VEXA_NODE_BACKEND_URL and VEXA_NODE_NATS_URL among them.
    set -a
    # shellcheck disable=SC1090
    . "$VEXA_WORLD_ENV_FILE"
    set +a
  fi
  if [ -n "${VEXA_WORLD_ADMIN_URL:-}" ] && command -v curl >/dev/null; then
    local node_id account key
    node_id=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
    account=$prefix-$node_id
    key=key-$node_id
    curl -fsS -X POST "$VEXA_WORLD_ADMIN_URL/accounts" \
      -d "{\"id\":\"$account\",\"apiKeys\":[\"$key\"]}" >/dev/null &&
      curl -fsS -X POST "$VEXA_WORLD_ADMIN_URL/nodes" \
        -d "{\"nodeId\":\"$node_id\",\"account\":\"$account\",\"runState\":\"STOP\"}" >/dev/null ||
      { echo "cannot prepare the world's account"; return 1; }
    mkdir -p "$XDG_CONFIG_HOME/vexa-node"
    (umask 077; printf '{"nodeId":"%s","apiKey":"%s"}' "$node_id" "$key" >"$XDG_CONFIG_HOME/vexa-node/config.json")
    VEXA_NODE_ID=$node_id
  fi
}
