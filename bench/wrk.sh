#!/usr/bin/env bash
# HTTP/1.1 keep-alive throughput of the engine against a bare Beast server that answers the same
# bytes: the server's /ping route (runs on the I/O thread), the same reply through the worker
# pool (/ping/pool of bench_engine_server) and the bare server, in turns, ROUNDS times, so that
# load from elsewhere on the machine hits all three alike. Run by hand after `make release` and
# `cmake --build build/release --target bench_bare_server bench_engine_server`.
set -euo pipefail
BUILD="${1:-build/release}"
CONNS="${CONNS:-64}" THREADS="${THREADS:-4}" DURATION="${DURATION:-10s}" ROUNDS="${ROUNDS:-3}"
ENGINE_PORT="${ENGINE_PORT:-2100}" BARE_PORT="${BARE_PORT:-2101}" POOL_PORT="${POOL_PORT:-2102}"
ROOT="$(mktemp -d)"
trap 'kill $ENGINE_PID $BARE_PID $POOL_PID 2>/dev/null || true; rm -rf "$ROOT"' EXIT
(cd "$ROOT" && QUEN_PORT=$ENGINE_PORT exec "$OLDPWD/$BUILD/server" >/dev/null) & ENGINE_PID=$!
"$BUILD/bench_bare_server" "$BARE_PORT" & BARE_PID=$!
"$BUILD/bench_engine_server" "$POOL_PORT" & POOL_PID=$!
sleep 1
rate() { wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" "http://127.0.0.1:$1$2" | awk '/Requests\/sec/ {print $2}'; }
pct() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1f%%", 100*a/b}'; }
for i in $(seq "$ROUNDS"); do
  engine=$(rate "$ENGINE_PORT" /ping)
  pool=$(rate "$POOL_PORT" /ping/pool)
  bare=$(rate "$BARE_PORT" /ping)
  echo "round $i: engine $engine req/s ($(pct "$engine" "$bare"))   pool $pool req/s ($(pct "$pool" "$bare"))   bare beast $bare req/s"
done
