#!/usr/bin/env bash
# HTTP/1.1 keep-alive throughput of the engine's /ping route against a bare Beast server that
# answers the same bytes. Run by hand after `make release` and
# `cmake --build build/release --target bench_bare_server`.
set -euo pipefail
BUILD="${1:-build/release}"
CONNS="${CONNS:-64}" THREADS="${THREADS:-4}" DURATION="${DURATION:-10s}"
ENGINE_PORT="${ENGINE_PORT:-2100}" BARE_PORT="${BARE_PORT:-2101}"
ROOT="$(mktemp -d)"
trap 'kill $ENGINE_PID $BARE_PID 2>/dev/null || true; rm -rf "$ROOT"' EXIT
(cd "$ROOT" && QUEN_PORT=$ENGINE_PORT exec "$OLDPWD/$BUILD/server" >/dev/null) & ENGINE_PID=$!
"$BUILD/bench_bare_server" "$BARE_PORT" & BARE_PID=$!
sleep 1
rate() { wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" "http://127.0.0.1:$1/ping" | awk '/Requests\/sec/ {print $2}'; }
engine=$(rate "$ENGINE_PORT")
bare=$(rate "$BARE_PORT")
echo "engine: $engine req/s   bare beast: $bare req/s   ratio: $(awk -v a="$engine" -v b="$bare" 'BEGIN {printf "%.1f%%", 100*a/b}')"
