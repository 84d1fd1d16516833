#!/usr/bin/env bash
# Checks the OpenAPI document that the running service publishes.
#   check_openapi.sh fetch  <run_tarnova> <out.json>   start the service, save /openapi.json
#   check_openapi.sh lint   <doc.json>                  lint it with the rules of redocly.yaml
#   check_openapi.sh client <doc.json> <work dir>       generate TypeScript client types, type-check a client
# The tools come from node_modules here, installed by scripts/setup.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="$here/node_modules/.bin"
# No usage reports or update checks from the tools.
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true NO_UPDATE_NOTIFIER=1

need_tools() {
  for t in "$@"; do
    if [ ! -x "$bin/$t" ]; then
      echo "check_openapi: $bin/$t is missing; run scripts/setup to install the npm packages of apidocs/" >&2
      exit 1
    fi
  done
}

fetch() {
  local exe out="$2"
  exe="$(realpath "$1")"
  mkdir -p "$(dirname "$out")"
  local port
  # Globals: the exit trap runs after this function has returned.
  work="$(mktemp -d)"
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  # An empty working directory: no `data` entry there, so nothing is persisted.
  (cd "$work" && exec env TARNOVA_LOG_LEVEL=warning "$exe" --host 127.0.0.1 --port "$port") >"$work/service.log" 2>&1 &
  pid=$!
  trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
  for _ in $(seq 300); do
    curl -sf "http://127.0.0.1:$port/ready" >/dev/null 2>&1 && break
    kill -0 "$pid" 2>/dev/null || { cat "$work/service.log" >&2; echo "check_openapi: the service ended early" >&2; exit 1; }
    sleep 0.1
  done
  curl -sf -o "$out" "http://127.0.0.1:$port/openapi.json" || {
    cat "$work/service.log" >&2
    echo "check_openapi: GET /openapi.json failed" >&2
    exit 1
  }
  echo "check_openapi: saved $(wc -c <"$out") bytes to $out"
}

lint() {
  need_tools redocly
  "$bin/redocly" lint --config "$here/redocly.yaml" --max-problems 1000 "$1"
}

client() {
  need_tools openapi-typescript tsc
  local doc="$1" work="$2"
  rm -rf "$work"
  mkdir -p "$work/generated"
  cp "$here/client_check.ts" "$here/tsconfig.json" "$work/"
  # Members with a default are optional for a client that sends them.
  "$bin/openapi-typescript" "$doc" --default-non-nullable=false -o "$work/generated/api.ts"
  "$bin/tsc" -p "$work/tsconfig.json"
  echo "check_openapi: the generated client type-checks"
}

cmd="${1:-}"
shift || true
case "$cmd" in
  fetch) fetch "$@" ;;
  lint) lint "$@" ;;
  client) client "$@" ;;
  *) echo "usage: check_openapi.sh fetch|lint|client ..." >&2; exit 2 ;;
esac
