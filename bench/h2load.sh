#!/usr/bin/env bash
# Cleartext HTTP/2 throughput (prior knowledge) of the engine's /ping routes against the bare
# server answering the same bytes. For the running server itself see bench/gate.sh. Run by hand after
# `cmake --build build/release --target bench_bare_server bench_engine_server`.
set -euo pipefail
BUILD="${1:-build/release}"
CLIENTS="${CLIENTS:-64}" STREAMS="${STREAMS:-10}" REQUESTS="${REQUESTS:-200000}" THREADS="${THREADS:-4}"
ENGINE_PORT="${ENGINE_PORT:-2100}" BARE_PORT="${BARE_PORT:-2101}"
trap 'kill $ENGINE_PID $BARE_PID 2>/dev/null || true' EXIT
"$BUILD/bench_engine_server" "$ENGINE_PORT" & ENGINE_PID=$!
"$BUILD/bench_bare_server" "$BARE_PORT" & BARE_PID=$!
sleep 1
rate() { h2load "$@" | awk '/^finished in/ {print $4}'; }
echo "engine h2c:         $(rate -t"$THREADS" -c"$CLIENTS" -m"$STREAMS" -n"$REQUESTS" "http://127.0.0.1:$ENGINE_PORT/ping") req/s"
echo "engine h2c pool:    $(rate -t"$THREADS" -c"$CLIENTS" -m"$STREAMS" -n"$REQUESTS" "http://127.0.0.1:$ENGINE_PORT/ping/pool") req/s"
echo "bare h2c:           $(rate -t"$THREADS" -c"$CLIENTS" -m"$STREAMS" -n"$REQUESTS" "http://127.0.0.1:$BARE_PORT/ping") req/s"
