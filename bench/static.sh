#!/usr/bin/env bash
# Static files on the running server beside an API route: a 2 KB and a 1 MB file from public/
# and GET /api/test, each under wrk with 64 keep-alive connections, in turns, ROUNDS times, so
# that load from elsewhere on the machine hits all three alike. The server runs in a temporary
# root with an SQLite database. Run by hand after
# `cmake --build build/release --target server`.
set -euo pipefail
BUILD="${1:-build/release}"
SERVER="$(cd "$BUILD" && pwd)/server"
CONNS="${CONNS:-64}" THREADS="${THREADS:-4}" DURATION="${DURATION:-10s}" ROUNDS="${ROUNDS:-3}"
PORT="${PORT:-2110}"
ROOT="$(mktemp -d /tmp/static-bench-XXXXXX)"
trap 'kill $SERVER_PID 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$ROOT"' EXIT
mkdir -p "$ROOT/config/toml" "$ROOT/public/assets"
printf '[app]\nport = %s\ndebug = false\ntoken_name = "QUEN_LOGIN_TOKEN"\n' "$PORT" > "$ROOT/config/toml/app.toml"
printf '[main]\ntype = "SQLite"\nhostname = ""\nport = ""\nusername = ""\ndatabase = "quen"\npassword = ""\nprefix = "quen_"\n' \
  > "$ROOT/config/toml/database.toml"
head -c 2048 /dev/urandom | base64 -w 76 | head -c 2048 > "$ROOT/public/assets/small.js"
head -c $((1 << 20)) /dev/urandom > "$ROOT/public/assets/large.bin"
(cd "$ROOT" && exec "$SERVER" > "$ROOT/stdout.txt" 2> "$ROOT/stderr.txt") & SERVER_PID=$!
for _ in $(seq 100); do curl -fsS -o /dev/null "http://127.0.0.1:$PORT/assets/small.js" 2>/dev/null && break; sleep 0.1; done
curl -fsS "http://127.0.0.1:$PORT/assets/large.bin" | cmp - "$ROOT/public/assets/large.bin"
echo "/api/test answers: $(curl -sS "http://127.0.0.1:$PORT/api/test" | head -c 200)"
rate() {
  wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" "http://127.0.0.1:$PORT$1" |
    awk '/Requests\/sec/ {r=$2} /Transfer\/sec/ {t=$2} END {printf "%s req/s (%s/s)", r, t}'
}
for i in $(seq "$ROUNDS"); do
  small=$(rate /assets/small.js)
  large=$(rate /assets/large.bin)
  api=$(rate /api/test)
  echo "round $i: 2 KB $small   1 MB $large   /api/test $api"
done
echo "server peak memory: $(awk '/VmHWM/ {print $2, $3}' "/proc/$SERVER_PID/status")"
