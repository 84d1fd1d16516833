#!/usr/bin/env bash
# A production executable serves the front end from beside itself: started in
# an empty working directory (no frontend/ there), /frontend/ still answers
# the built index page and its assets.
#   production_check.sh <run_tarnova>
set -euo pipefail
exe="$(realpath "$1")"
work="$(mktemp -d)"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
(cd "$work" && exec env TARNOVA_LOG_LEVEL=warning "$exe" --host 127.0.0.1 --port "$port") >"$work/service.log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 300); do
  curl -sf "http://127.0.0.1:$port/ready" >/dev/null 2>&1 && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/service.log" >&2; exit 1; }
  sleep 0.1
done
page="$(curl -sf "http://127.0.0.1:$port/frontend/")" || { echo "production_check: /frontend/ is not served" >&2; exit 1; }
script="$(grep -o '/frontend/assets/[^"]*\.js' <<<"$page" | head -1)"
[ -n "$script" ] || { echo "production_check: the index page names no script: $page" >&2; exit 1; }
curl -sf -o /dev/null "http://127.0.0.1:$port$script" || { echo "production_check: $script is not served" >&2; exit 1; }
# Production mode: no documentation pages.
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/docs")" = 404 ] || { echo "production_check: /docs is served" >&2; exit 1; }
echo "production_check: /frontend/ and $script served from beside $exe"
