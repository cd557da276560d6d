#!/usr/bin/env bash
# Starts (or stops) throw-away MariaDB, PostgreSQL and Redis servers on loopback for the tests.
#   scripts/services.sh start   prints "export VAR=..." lines for the tests to source
#   scripts/services.sh stop    stops the servers and removes their data folder
# Everything lives in one temporary folder; its path and the server pids are kept in a state
# file in /tmp named after this checkout, so two checkouts never collide.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
KEY="$(printf '%s' "$ROOT" | md5sum | cut -c1-12)"
STATE="/tmp/services-${KEY}.state"
PG_BIN="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n1)"

log() { echo "services: $*" >&2; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

wait_for() {  # wait_for <seconds> <command...>
  local limit=$(( $1 * 10 )); shift
  for _ in $(seq "$limit"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

stop() {
  [ -f "$STATE" ] || return 0
  # shellcheck disable=SC1090
  source "$STATE"
  if [ -n "${SVC_DIR:-}" ] && [ -d "$SVC_DIR" ]; then
    if [ -f "$SVC_DIR/pg/data/postmaster.pid" ]; then
      runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$SVC_DIR/pg/data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    if [ -f "$SVC_DIR/mysql.pid" ]; then
      kill "$(cat "$SVC_DIR/mysql.pid")" 2>/dev/null || true
      wait_for 10 test ! -e "$SVC_DIR/mysql.pid" || kill -9 "$(cat "$SVC_DIR/mysql.pid")" 2>/dev/null || true
    fi
    if [ -f "$SVC_DIR/redis.pid" ]; then
      kill "$(cat "$SVC_DIR/redis.pid")" 2>/dev/null || true
    fi
    rm -rf "$SVC_DIR"
  fi
  rm -f "$STATE"
}

start() {
  stop
  SVC_DIR="$(mktemp -d /tmp/services-data.XXXXXX)"
  chmod 755 "$SVC_DIR"
  echo "SVC_DIR=$SVC_DIR" > "$STATE"
  local pass
  pass="$(openssl rand -hex 12)"

  # Redis
  local redis_port; redis_port="$(free_port)"
  mkdir -p "$SVC_DIR/redis"
  redis-server --daemonize yes --bind 127.0.0.1 --port "$redis_port" --dir "$SVC_DIR/redis" \
    --save '' --appendonly no --pidfile "$SVC_DIR/redis.pid" --logfile "$SVC_DIR/redis.log" >&2
  wait_for 10 redis-cli -h 127.0.0.1 -p "$redis_port" ping || { log "redis did not start"; exit 1; }

  # PostgreSQL refuses to run as root: data and socket belong to the postgres user.
  local pg_port; pg_port="$(free_port)"
  mkdir -p "$SVC_DIR/pg/data" "$SVC_DIR/pg/sock"
  chown -R postgres:postgres "$SVC_DIR/pg"
  printf '%s\n' "$pass" > "$SVC_DIR/pg/pw"; chown postgres "$SVC_DIR/pg/pw"; chmod 600 "$SVC_DIR/pg/pw"
  runuser -u postgres -- "$PG_BIN/initdb" -D "$SVC_DIR/pg/data" -U postgres -A trust \
    --encoding=UTF8 --no-locale >"$SVC_DIR/pg/initdb.log" 2>&1 || { log "initdb failed"; cat "$SVC_DIR/pg/initdb.log" >&2; exit 1; }
  # Password logins over TCP; the local socket stays trusted for the set-up below.
  printf 'local all all trust\nhost all all 127.0.0.1/32 scram-sha-256\n' > "$SVC_DIR/pg/data/pg_hba.conf"
  runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$SVC_DIR/pg/data" -l "$SVC_DIR/pg/server.log" -w \
    -o "-c listen_addresses=127.0.0.1 -p $pg_port -k $SVC_DIR/pg/sock -c fsync=off -c max_connections=300 -c synchronous_commit=off" \
    start >/dev/null || { log "postgres did not start"; cat "$SVC_DIR/pg/server.log" >&2; exit 1; }
  runuser -u postgres -- "$PG_BIN/psql" -q -h "$SVC_DIR/pg/sock" -p "$pg_port" -U postgres -d postgres \
    -v ON_ERROR_STOP=1 -v pw="$pass" >&2 <<'SQL'
CREATE ROLE test LOGIN PASSWORD :'pw';
CREATE DATABASE test OWNER test;
SQL

  # MariaDB as root with its own folder, socket and port, no system configuration.
  local my_port; my_port="$(free_port)"
  mkdir -p "$SVC_DIR/mysql"
  mariadb-install-db --no-defaults --user=root --datadir="$SVC_DIR/mysql" --skip-test-db \
    >"$SVC_DIR/mysql-install.log" 2>&1 || { log "mariadb-install-db failed"; cat "$SVC_DIR/mysql-install.log" >&2; exit 1; }
  mariadbd --no-defaults --user=root --datadir="$SVC_DIR/mysql" --socket="$SVC_DIR/mysql.sock" \
    --port="$my_port" --bind-address=127.0.0.1 --skip-name-resolve --skip-log-bin \
    --pid-file="$SVC_DIR/mysql.pid" --log-error="$SVC_DIR/mysql.err" --max-connections=500 \
    --innodb-flush-log-at-trx-commit=0 --character-set-server=utf8mb4 >/dev/null 2>&1 &
  disown || true
  wait_for 30 mariadb --no-defaults -S "$SVC_DIR/mysql.sock" -uroot -e 'SELECT 1' \
    || { log "mariadb did not start"; cat "$SVC_DIR/mysql.err" >&2; exit 1; }
  # --skip-name-resolve: the grant must name the address, not "localhost".
  mariadb --no-defaults -S "$SVC_DIR/mysql.sock" -uroot <<SQL
CREATE DATABASE test CHARACTER SET utf8mb4;
CREATE USER 'test'@'127.0.0.1' IDENTIFIED BY '$pass';
GRANT ALL PRIVILEGES ON test.* TO 'test'@'127.0.0.1';
SQL

  cat <<EOF
export TEST_MYSQL_HOST=127.0.0.1
export TEST_MYSQL_PORT=$my_port
export TEST_MYSQL_USER=test
export TEST_MYSQL_PASSWORD=$pass
export TEST_MYSQL_DB=test
export TEST_PG_HOST=127.0.0.1
export TEST_PG_PORT=$pg_port
export TEST_PG_USER=test
export TEST_PG_PASSWORD=$pass
export TEST_PG_DB=test
export TEST_REDIS_HOST=127.0.0.1
export TEST_REDIS_PORT=$redis_port
EOF
  log "started in $SVC_DIR"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
