#!/usr/bin/env bash
# A MariaDB server of the tests' own: mariadb_server.sh start|stop STATE_DIR.
# start: a fresh data directory under STATE_DIR, mariadbd on a free loopback
# port and a socket of its own (run as root with --user=root), a user
# "tarnova" with a password for TCP connections; writes STATE_DIR/url, the
# server's URL without a database name. stop: ends the server and removes STATE_DIR.
set -euo pipefail
cmd=${1:?start or stop}
state=${2:?state directory}

stop_server() {
  if [ -f "$state/mariadbd.pid" ]; then
    local pid
    pid=$(cat "$state/mariadbd.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
}

case "$cmd" in
  start)
    stop_server
    rm -rf "$state"
    mkdir -p "$state/data"
    for tool in mariadb-install-db mariadbd mariadb; do
      command -v "$tool" >/dev/null || { echo "mariadb_server: $tool not found (scripts/setup installs mariadb-server)" >&2; exit 1; }
    done
    mariadb-install-db --no-defaults --datadir="$state/data" --user=root \
      --auth-root-authentication-method=socket --skip-test-db >"$state/install.log" 2>&1 ||
      { cat "$state/install.log" >&2; exit 1; }
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    # Detached from the caller's output: CTest waits for the pipes of the
    # fixture to close.
    setsid mariadbd --no-defaults --datadir="$state/data" --user=root --bind-address=127.0.0.1 --port="$port" \
      --socket="$state/mysqld.sock" --pid-file="$state/mariadbd.pid" --log-error="$state/error.log" \
      --skip-log-bin --innodb-buffer-pool-size=32M --innodb-log-file-size=16M --max-connections=200 \
      ${TARNOVA_MARIADB_ARGS:-} </dev/null >"$state/mariadbd.out" 2>&1 &
    echo $! >"$state/mariadbd.pid"
    for _ in $(seq 1 300); do
      if mariadb --no-defaults --socket="$state/mysqld.sock" -uroot -e 'SELECT 1' >/dev/null 2>&1; then break; fi
      if ! kill -0 "$(cat "$state/mariadbd.pid")" 2>/dev/null; then cat "$state/error.log" >&2; exit 1; fi
      sleep 0.1
    done
    mariadb --no-defaults --socket="$state/mysqld.sock" -uroot -e \
      "CREATE USER 'tarnova'@'127.0.0.1' IDENTIFIED BY 'tarnova-test-pw'; GRANT ALL ON *.* TO 'tarnova'@'127.0.0.1';"
    echo "mysql://tarnova:tarnova-test-pw@127.0.0.1:$port" >"$state/url"
    echo "mariadb_server: serving on 127.0.0.1:$port"
    ;;
  stop)
    stop_server
    rm -rf "$state"
    ;;
  *)
    echo "usage: mariadb_server.sh start|stop STATE_DIR" >&2
    exit 2
    ;;
esac
