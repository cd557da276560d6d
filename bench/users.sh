#!/usr/bin/env bash
# The users list on the running binary (SQLite, file cache, fresh root): GET /api/users/find
# over 1,000 accounts with profiles (a page of 10 with the total and the levels), anonymous
# (contacts masked) and as a manager, with the response cache off and on (cache=true), and
# GET /api/users/briefly signed in (every account in one query), beside the trivial /api/test,
# back to back, ROUNDS times, wrk with 64 connections; requests per second and the 99th
# percentile latency. Run by hand after `cmake --build build/release --target server`.
set -euo pipefail
BUILD="$(cd "${1:-build/release}" && pwd)"
PORT="${PORT:-2131}"
source "$(dirname "$0")/lib.sh"
bench_root "$PORT"
BASE="http://127.0.0.1:$PORT"
bench_start "$BASE/api/users/find" '"code":204'
DB="$(bench_sqlite)"
HASH="$(python3 -W ignore -c 'import crypt; print(crypt.crypt("bench-pass", "$2b$04$" + "abcdefghijklmnopqrstuv"))')"
{
  echo "BEGIN;"
  for i in $(seq 1000); do
    echo "INSERT INTO quen_users (id, account, password, email, phone, status, create_time, update_time, delete_time)
      VALUES ($i, 'user$i', '', 'user$i@site.test', '138$(printf %08d "$i")', 'normal', 1700000000, 1700000000, 0);"
    echo "INSERT INTO quen_users_display (uid, gender, exp, create_time, update_time, delete_time)
      VALUES ($i, 'unknown', $((i * 20)), 1700000000, 1700000000, 0);"
  done
  echo "UPDATE quen_users SET password = '$HASH' WHERE id = 1;"
  echo "COMMIT;"
} | sqlite3 "$DB"
# a list total is reused for up to a second by a process that wrote nothing itself
sleep 1.2
curl -s "$BASE/api/users/find" | grep -q '"count":1000' || { echo "find does not see the rows" >&2; exit 1; }
TOKEN="$(curl -s -H 'Content-Type: application/json' -d '{"account":"user1","password":"bench-pass"}' \
  "$BASE/api/comm/sign-in" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"]["value"])')"
AUTH="Authorization: Bearer $TOKEN"
curl -s -H "$AUTH" "$BASE/api/users/find" | grep -q '"email":"user1000@site.test"' ||
  { echo "the manager does not see the contacts" >&2; exit 1; }
curl -s -H "$AUTH" "$BASE/api/users/briefly" | grep -q '"code":200' || { echo "briefly does not answer" >&2; exit 1; }
for h in "" "$AUTH"; do curl -s ${h:+-H "$h"} "$BASE/api/users/find?cache=true" > /dev/null; done
sleep 0.5
curl -s "$BASE/api/users/find?cache=true" | grep -q '来自缓存' || { echo "the cached read is not served" >&2; exit 1; }

measure_as() {
  wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency -H "$1" "$2" |
    awk '/Requests\/sec/ {r=$2} /^ +99%/ {p=$2} END {print r " req/s, p99 " p}'
}
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for i in $(seq "$ROUNDS"); do
  echo "round $i: /api/test $(measure "$BASE/api/test")"
  echo "round $i: find anonymous, cache off $(measure "$BASE/api/users/find")"
  echo "round $i: find anonymous, cache on  $(measure "$BASE/api/users/find?cache=true")"
  echo "round $i: find manager, cache off   $(measure_as "$AUTH" "$BASE/api/users/find")"
  echo "round $i: find manager, cache on    $(measure_as "$AUTH" "$BASE/api/users/find?cache=true")"
  echo "round $i: briefly signed in         $(measure_as "$AUTH" "$BASE/api/users/briefly")"
done
