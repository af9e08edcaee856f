#!/usr/bin/env bash
# Prints the demo catalogue (two workloads, one with a UDP port) as the backend stand-in's
# admin API takes it. Argument: the image registry the workload images are named under.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
registry="${1:?registry address}"
jq -n --arg reg "$registry" --rawfile web "$HERE/demo-web.yml" --rawfile relay "$HERE/demo-relay.yml" '[
  {name: "demo-web", displayName: "Demo Web", iconSrc: "", estimatedStorage: 104857600,
   dependent: false, supportedArchitectures: ["amd64", "arm64"], dependsOn: [],
   workloadAccessLease: {},
   channels: [{name: "stable", version: "1.0.0", files: {manifest: $web},
     configOptions: [
       {name: "image", title: "Image", type: "string", default: ($reg + "/vexa/demo-web:1.0.0")},
       {name: "port", title: "Host port", type: "integer", default: 18080,
        minimum: 1024, maximum: 65535},
       {name: "greeting", title: "Greeting", type: "string", default: "hello", maxLength: 64}]}]},
  {name: "demo-relay", displayName: "Demo Relay", iconSrc: "", estimatedStorage: 52428800,
   dependent: false, supportedArchitectures: ["amd64", "arm64"], dependsOn: [],
   workloadAccessLease: {},
   channels: [
     {name: "stable", version: "2.1.0", files: {manifest: $relay},
      configOptions: [
        {name: "image", title: "Image", type: "string", default: ($reg + "/vexa/demo-relay:2.1.0")},
        {name: "udpPort", title: "UDP port", type: "integer", default: 30303,
         minimum: 1024, maximum: 65535},
        {name: "peers", title: "Peers", type: "integer", default: 8, minimum: 1, maximum: 64}]},
     {name: "beta", version: "2.2.0-beta.1", files: {manifest: $relay},
      configOptions: [
        {name: "image", title: "Image", type: "string", default: ($reg + "/vexa/demo-relay:2.2.0-beta.1")},
        {name: "udpPort", title: "UDP port", type: "integer", default: 30304,
         minimum: 1024, maximum: 65535},
        {name: "peers", title: "Peers", type: "integer", default: 8, minimum: 1, maximum: 64}]}]}
]'
