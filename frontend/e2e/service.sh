#!/usr/bin/env bash
# Starts the service for a browser test and runs the test against it:
#   service.sh <run_tarnova> <source dir> <output dir> <node script> [args...]
# The service runs in development mode from the source directory (it serves
# frontend/tarnovafrontend from there) on a free port, with a fresh SQLite
# database in a temporary directory (TARNOVA_E2E_DATA_DIR tells the test where);
# it is stopped when the test ends.
set -euo pipefail
exe="$(realpath "$1")"; src="$2"; out="$3"; script="$4"; shift 4
mkdir -p "$out"
work="$(mktemp -d)"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
(cd "$src" && exec env TARNOVA_DATA_DIR="$work/data" TARNOVA_LOG_LEVEL=warning LOG_LEVEL=WARNING "$exe" --host 127.0.0.1 --port "$port") >"$out/service.log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 300); do
  curl -sf "http://127.0.0.1:$port/ready" >/dev/null 2>&1 && break
  kill -0 "$pid" 2>/dev/null || { cat "$out/service.log" >&2; echo "e2e: the service ended early" >&2; exit 1; }
  sleep 0.1
done
curl -sf -o /dev/null "http://127.0.0.1:$port/frontend/" || { echo "e2e: /frontend/ is not served; is frontend/tarnovafrontend built?" >&2; exit 1; }
cd "$(dirname "$0")/.."
# One file at a time: a test that holds the database's write lock would make
# every other test's saves wait behind it.
TARNOVA_BASE_URL="http://127.0.0.1:$port" TARNOVA_E2E_OUT="$out" TARNOVA_E2E_DATA_DIR="$work/data" node --test --test-concurrency=1 --test-reporter=tap "$script" "$@"
