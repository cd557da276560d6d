#!/usr/bin/env bash
# The running server against its ceiling: the release binary in a fresh root with install.lock
# present (every /api/ request gets the installation gate's 411 reply) and the bare Beast server
# answering the same bytes, measured back to back in turns, ROUNDS times, so that load from
# elsewhere on the machine hits both alike. HTTP/1.1 with wrk, cleartext HTTP/2 with h2load.
# Run by hand after `cmake --build build/release --target server bench_bare_server`.
set -euo pipefail
BUILD="$(cd "${1:-build/release}" && pwd)"
CONNS="${CONNS:-64}" THREADS="${THREADS:-4}" DURATION="${DURATION:-10s}" ROUNDS="${ROUNDS:-3}"
STREAMS="${STREAMS:-10}" REQUESTS="${REQUESTS:-1000000}"
SERVER_PORT="${SERVER_PORT:-2110}" BARE_PORT="${BARE_PORT:-2111}"
ROOT="$(mktemp -d /tmp/gate-bench-XXXXXX)"
trap 'kill $SERVER_PID $BARE_PID 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$ROOT"' EXIT
SRC="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$ROOT/config/toml"
cp -r "$SRC/config/i18n" "$ROOT/config/i18n"
printf '[app]\nport = %s\ndebug = false\n' "$SERVER_PORT" > "$ROOT/config/toml/app.toml"
printf '%s\n' '[main]' 'type = "SQLite"' 'hostname = ""' 'port = ""' 'username = ""' 'database = "quen"' \
  'password = ""' 'prefix = "quen_"' > "$ROOT/config/toml/database.toml"
: > "$ROOT/install.lock"
(cd "$ROOT" && exec "$BUILD/server" > /dev/null 2> "$ROOT/stderr.txt") & SERVER_PID=$!
"$BUILD/bench_bare_server" "$BARE_PORT" & BARE_PID=$!
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$SERVER_PORT/api/x" && curl -s -o /dev/null "http://127.0.0.1:$BARE_PORT/api/x" && break
  sleep 0.2
done
# the two replies must be the same bytes (neither writes a Date)
diff <(curl -s -D - "http://127.0.0.1:$SERVER_PORT/api/x" | tr -d '\r' | sort) \
     <(curl -s -D - "http://127.0.0.1:$BARE_PORT/api/x" | tr -d '\r' | sort) >&2 ||
  echo "warning: the two servers answer differently" >&2
h1() { wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" "http://127.0.0.1:$1/api/x" | awk '/Requests\/sec/ {print $2}'; }
h2() { h2load -t"$THREADS" -c"$CONNS" -m"$STREAMS" -n"$REQUESTS" "http://127.0.0.1:$1/api/x" | awk '/^finished in/ {print $4}'; }
pct() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1f%%", 100*a/b}'; }
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for i in $(seq "$ROUNDS"); do
  s=$(h1 "$SERVER_PORT"); b=$(h1 "$BARE_PORT")
  echo "round $i http/1.1: server $s req/s, bare $b req/s, ratio $(pct "$s" "$b")"
  s=$(h2 "$SERVER_PORT"); b=$(h2 "$BARE_PORT")
  echo "round $i h2c:      server $s req/s, bare $b req/s, ratio $(pct "$s" "$b")"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
