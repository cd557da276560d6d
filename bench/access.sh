#!/usr/bin/env bash
# What the IP list costs on /api/test of the running binary (installed, SQLite, file cache,
# fresh root): mode "black" with 10,000 listed addresses (none of them this client) against
# mode "close", back to back, ROUNDS times, wrk with 64 connections; the checked rate should be
# at least 90% of the plain one. Then GET /api/auth-rules/mine for a signed-in manager. Run by
# hand after `cmake --build build/release --target server bench_api_token`.
set -euo pipefail
BUILD="$(cd "${1:-build/release}" && pwd)"
PORT="${PORT:-2121}"
source "$(dirname "$0")/lib.sh"
bench_root "$PORT"
bench_start "http://127.0.0.1:$PORT/api/test" '"code":200'
DB="$(bench_sqlite)"

# settings are edited in the database; the cached copies go, the in-process ones are re-read
settle() { rm -rf "$ROOT/runtime/cache"; sleep 1.5; }
mode() { sqlite3 "$DB" "DELETE FROM quen_config WHERE no = 'IPS'; INSERT INTO quen_config (no, json) VALUES ('IPS', '{\"mode\":\"$1\"}');"; }
sqlite3 "$DB" "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)
  INSERT INTO quen_ips (ip, bind_type, end_time) SELECT '10.' || (i / 65536) || '.' || (i / 256 % 256) || '.' || (i % 256), 'black', 0 FROM n;"

URL="http://127.0.0.1:$PORT/api/test"
for i in $(seq "$ROUNDS"); do
  mode close; settle
  plain=$(measure "$URL")
  mode black; settle
  curl -s "$URL" | grep -q '"code":200' || { echo "this client is refused in black mode" >&2; exit 1; }
  checked=$(measure "$URL")
  echo "round $i: mode close $plain   mode black, 10000 rows $checked   ratio $(awk -v a="${checked%% *}" -v b="${plain%% *}" 'BEGIN {printf "%.1f%%", 100*a/b}')"
done
mode close; settle

# a manager's own rights
TOKEN="$("$BUILD/bench_api_token" "$ROOT")"
sqlite3 "$DB" "UPDATE quen_auth_group SET uids = '|1|900|' WHERE id = 1;"
settle
MINE="http://127.0.0.1:$PORT/api/auth-rules/mine"
curl -s -H "Authorization: $TOKEN" "$MINE" | grep -q '"all":true' || { echo "the bench user is no manager" >&2; exit 1; }
echo "GET /api/auth-rules/mine (manager): $(wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency -H "Authorization: $TOKEN" "$MINE" |
  awk '/Requests\/sec/ {r=$2} /^ +99%/ {p=$2} END {print r " req/s, p99 " p}')"
