# Bash completion of vexa-node and its "ctl" commands.
# Installed as /usr/share/bash-completion/completions/vexa-node.

_vexa_node_workload_names() {
  # The running node's workloads; nothing when no node answers.
  vexa-node ctl workloads list --json 2>/dev/null |
    tr ',' '\n' | sed -n 's/.*"name":"\([^"]*\)".*/\1/p'
}

_vexa_node() {
  local cur prev words cword
  _init_completion || return

  if [[ ${words[1]} != ctl ]]; then
    if [[ $cword -eq 1 && $cur != -* ]]; then
      COMPREPLY=($(compgen -W 'ctl restart' -- "$cur"))
    else
      COMPREPLY=($(compgen -W '--headless --log-verbose --bootstrap-local-path
        --workload-local-path --profile-address --nats-server-url --help' -- "$cur"))
    fi
    return
  fi

  # Position of the ctl command, options left out.
  local i args=()
  for ((i = 2; i < cword; i++)); do
    [[ ${words[i]} == --json ]] || args+=("${words[i]}")
  done

  if [[ $cur == -* ]]; then
    local opts='--json --help'
    case "${args[0]} ${args[1]}" in
      "workloads enable") opts+=' --channel' ;;
    esac
    [[ ${args[0]} == logs ]] && opts+=' -f -n'
    [[ ${args[0]} == diagnose ]] && opts+=' --output'
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    return
  fi

  case ${#args[@]} in
    0)
      COMPREPLY=($(compgen -W 'status run stop restart remove set-api-key rename workloads
        proxies logs update doctor diagnose' -- "$cur"))
      ;;
    1)
      case ${args[0]} in
        workloads) COMPREPLY=($(compgen -W 'list enable disable options' -- "$cur")) ;;
        proxies) COMPREPLY=($(compgen -W 'list purge' -- "$cur")) ;;
        update) COMPREPLY=($(compgen -W 'check' -- "$cur")) ;;
      esac
      ;;
    2)
      case "${args[0]} ${args[1]}" in
        "workloads enable" | "workloads disable" | "workloads options")
          COMPREPLY=($(compgen -W "$(_vexa_node_workload_names)" -- "$cur"))
          ;;
      esac
      ;;
  esac
}

complete -F _vexa_node vexa-node
