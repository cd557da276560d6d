#!/usr/bin/env bash
# Allocations (operator new) per request of the running binary built with a counting allocator
# (bench_counting_server), installed on a fresh SQLite root: N requests of each route over
# HTTP/1.1 keep-alive (h2load --h1), the count read before and after. The process's own timers
# and background work count too, so a figure is an upper bound that a longer run tightens.
# Run by hand after
# `cmake --build build/release --target bench_counting_server bench_api_token`.
set -euo pipefail
BUILD="$(cd "${1:-build/release}" && pwd)"
N="${N:-20000}" PORT="${PORT:-2120}"
ROOT="$(mktemp -d /tmp/alloc-bench-XXXXXX)"
trap 'kill $API_PID 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$ROOT"' EXIT

mkdir -p "$ROOT/config/toml" "$ROOT/config/i18n"
printf '[app]\nport = %s\ndebug = false\ntoken_name = "QUEN_LOGIN_TOKEN"\n' "$PORT" > "$ROOT/config/toml/app.toml"
printf '[main]\ntype = "SQLite"\nhostname = ""\nport = ""\nusername = ""\ndatabase = "quen"\npassword = ""\nprefix = "quen_"\n' \
  > "$ROOT/config/toml/database.toml"
echo '{}' > "$ROOT/config/i18n/zh-cn.json"
(cd "$ROOT" && exec "$BUILD/bench_counting_server" > stdout.txt 2> stderr.txt) & API_PID=$!
for _ in $(seq 300); do
  curl -s "http://127.0.0.1:$PORT/api/test" | grep -q '"code":200' && break
  sleep 0.2
done
TOKEN="$("$BUILD/bench_api_token" "$ROOT")"

count() {
  local before
  before=$(grep -c '^allocations' "$ROOT/stderr.txt" || true)
  kill -USR1 "$API_PID"
  for _ in $(seq 50); do
    [ "$(grep -c '^allocations' "$ROOT/stderr.txt" || true)" -gt "$before" ] && break
    sleep 0.05
  done
  grep '^allocations' "$ROOT/stderr.txt" | tail -1 | awk '{print $2}'
}
per_request() {  # label, then h2load arguments
  local label="$1"; shift
  h2load --h1 -n 2000 -c 16 -t 1 "$@" > /dev/null  # memos and held rows filled
  local a b
  a=$(count)
  h2load --h1 -n "$N" -c 16 -t 1 "$@" > /dev/null
  b=$(count)
  awk -v a="$a" -v b="$b" -v n="$N" -v l="$label" 'BEGIN {printf "%-40s %.1f allocations per request\n", l, (b - a) / n}'
}
per_request "/api/test" "http://127.0.0.1:$PORT/api/test"
per_request "/api/test/request (signed in)" -H "Authorization: $TOKEN" "http://127.0.0.1:$PORT/api/test/request"
per_request "/api/config/find?cache=true" "http://127.0.0.1:$PORT/api/config/find?cache=true"
# a page of the article list with the response cache off, over bench/lib.sh's 200 articles
DB="$(find "$ROOT" -name 'quen*.db' | head -1)"
# only the seed of lib.sh, in a shell of its own: its exit trap cleans up roots
(unset ROOT API_PID; source "$(dirname "$0")/lib.sh"; trap - EXIT; seed_sql 200 "printf('%.1920c', 'x')") | sqlite3 "$DB"
sleep 1.1  # the list totals hold for up to a second
per_request "/api/article/find (200, cache off)" "http://127.0.0.1:$PORT/api/article/find"
