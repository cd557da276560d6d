#!/usr/bin/env bash
# Cleartext HTTP/2 throughput of the engine's /ping route (prior knowledge), run by hand after
# `make release`. The bare Beast server speaks HTTP/1.1 only, so h2load measures it with --h1.
set -euo pipefail
BUILD="${1:-build/release}"
CLIENTS="${CLIENTS:-64}" STREAMS="${STREAMS:-10}" REQUESTS="${REQUESTS:-200000}" THREADS="${THREADS:-4}"
ENGINE_PORT="${ENGINE_PORT:-2100}" BARE_PORT="${BARE_PORT:-2101}"
ROOT="$(mktemp -d)"
trap 'kill $ENGINE_PID $BARE_PID 2>/dev/null || true; rm -rf "$ROOT"' EXIT
(cd "$ROOT" && QUEN_PORT=$ENGINE_PORT exec "$OLDPWD/$BUILD/server" >/dev/null) & ENGINE_PID=$!
"$BUILD/bench_bare_server" "$BARE_PORT" & BARE_PID=$!
sleep 1
rate() { h2load "$@" | awk '/^finished in/ {print $4}'; }
echo "engine h2c:      $(rate -t"$THREADS" -c"$CLIENTS" -m"$STREAMS" -n"$REQUESTS" "http://127.0.0.1:$ENGINE_PORT/ping") req/s"
echo "engine http/1.1: $(rate --h1 -t"$THREADS" -c"$CLIENTS" -n"$REQUESTS" "http://127.0.0.1:$ENGINE_PORT/ping") req/s"
echo "bare http/1.1:   $(rate --h1 -t"$THREADS" -c"$CLIENTS" -n"$REQUESTS" "http://127.0.0.1:$BARE_PORT/ping") req/s"
