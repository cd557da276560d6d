#!/usr/bin/env bash
# HTTP/1.1 keep-alive throughput of the engine against the bare Beast server (one io_context per
# core) answering the same bytes: the engine's /ping route (runs on the I/O thread), the same
# reply through the worker pool (/ping/pool), and the bare server, in turns, ROUNDS times, so
# that load from elsewhere on the machine hits all three alike. For the running server itself
# see bench/gate.sh. Run by hand after
# `cmake --build build/release --target bench_bare_server bench_engine_server`.
set -euo pipefail
BUILD="${1:-build/release}"
CONNS="${CONNS:-64}" THREADS="${THREADS:-4}" DURATION="${DURATION:-10s}" ROUNDS="${ROUNDS:-3}"
ENGINE_PORT="${ENGINE_PORT:-2100}" BARE_PORT="${BARE_PORT:-2101}"
trap 'kill $ENGINE_PID $BARE_PID 2>/dev/null || true' EXIT
"$BUILD/bench_engine_server" "$ENGINE_PORT" & ENGINE_PID=$!
"$BUILD/bench_bare_server" "$BARE_PORT" & BARE_PID=$!
sleep 1
rate() { wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" "http://127.0.0.1:$1$2" | awk '/Requests\/sec/ {print $2}'; }
pct() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1f%%", 100*a/b}'; }
for i in $(seq "$ROUNDS"); do
  engine=$(rate "$ENGINE_PORT" /ping)
  pool=$(rate "$ENGINE_PORT" /ping/pool)
  bare=$(rate "$BARE_PORT" /ping)
  echo "round $i: engine $engine req/s ($(pct "$engine" "$bare"))   pool $pool req/s ($(pct "$pool" "$bare"))   bare beast $bare req/s"
done
