#!/usr/bin/env bash
# The /api/ chain of the running binary (installed, SQLite, fresh root) against the bare Beast
# server, back to back, ROUNDS times: /api/test anonymous and /api/test/request signed in, over
# HTTP/1.1 (wrk) and cleartext HTTP/2 (h2load); and a list read answered from the response
# cache (anonymous /api/config/find?cache=true, HTTP/1.1). Run by hand after
# `cmake --build build/release --target server bench_bare_server bench_api_token`.
set -euo pipefail
BUILD="$(cd "${1:-build/release}" && pwd)"
CONNS="${CONNS:-64}" THREADS="${THREADS:-4}" DURATION="${DURATION:-10s}" ROUNDS="${ROUNDS:-3}"
STREAMS="${STREAMS:-10}" REQUESTS="${REQUESTS:-200000}"
API_PORT="${API_PORT:-2110}" BARE_PORT="${BARE_PORT:-2111}"
ROOT="$(mktemp -d /tmp/api-bench-XXXXXX)"
trap 'kill $API_PID $BARE_PID 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$ROOT"' EXIT

mkdir -p "$ROOT/config/toml" "$ROOT/config/i18n"
printf '[app]\nport = %s\ndebug = false\ntoken_name = "QUEN_LOGIN_TOKEN"\n' "$API_PORT" > "$ROOT/config/toml/app.toml"
printf '[main]\ntype = "SQLite"\nhostname = ""\nport = ""\nusername = ""\ndatabase = "quen"\npassword = ""\nprefix = "quen_"\n' \
  > "$ROOT/config/toml/database.toml"
echo '{}' > "$ROOT/config/i18n/zh-cn.json"
(cd "$ROOT" && exec "$BUILD/server" > stdout.txt 2> stderr.txt) & API_PID=$!
"$BUILD/bench_bare_server" "$BARE_PORT" & BARE_PID=$!
# installed once the rules are stored: the open route answers 200
for _ in $(seq 300); do
  curl -s "http://127.0.0.1:$API_PORT/api/test" | grep -q '"code":200' && break
  sleep 0.2
done
TOKEN="$("$BUILD/bench_api_token" "$ROOT")"
curl -s -H "Authorization: $TOKEN" "http://127.0.0.1:$API_PORT/api/test/request" | grep -q '"code":200' \
  || { echo "the signed-in request is refused" >&2; exit 1; }

FIND="http://127.0.0.1:$API_PORT/api/config/find?cache=true"
curl -s "$FIND" > /dev/null
curl -s "$FIND" | grep -q '来自缓存' || { echo "the list read is not answered from the cache" >&2; exit 1; }

wrk_rate() { wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" "$@" | awk '/Requests\/sec/ {print $2}'; }
h2_rate() { h2load -t"$THREADS" -c"$CONNS" -m"$STREAMS" -n"$REQUESTS" "$@" | awk '/^finished in/ {print $4}'; }
pct() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1f%%", 100*a/b}'; }
for i in $(seq "$ROUNDS"); do
  anon=$(wrk_rate "http://127.0.0.1:$API_PORT/api/test")
  signed=$(wrk_rate -H "Authorization: $TOKEN" "http://127.0.0.1:$API_PORT/api/test/request")
  bare=$(wrk_rate "http://127.0.0.1:$BARE_PORT/ping")
  cached=$(wrk_rate "$FIND")
  echo "round $i http/1.1: /api/test $anon req/s ($(pct "$anon" "$bare"))   signed /api/test/request $signed req/s ($(pct "$signed" "$bare"))   bare $bare req/s   cached find $cached req/s"
  anon2=$(h2_rate "http://127.0.0.1:$API_PORT/api/test")
  signed2=$(h2_rate -H "Authorization: $TOKEN" "http://127.0.0.1:$API_PORT/api/test/request")
  bare1=$(h2_rate --h1 "http://127.0.0.1:$BARE_PORT/ping")
  echo "round $i h2c:      /api/test $anon2 req/s ($(pct "$anon2" "$bare1"))   signed /api/test/request $signed2 req/s ($(pct "$signed2" "$bare1"))   bare (h2load --h1) $bare1 req/s"
done
