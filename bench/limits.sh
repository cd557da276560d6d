#!/usr/bin/env bash
# What the IP list and the rate limits cost on /api/test of the running binary (installed,
# SQLite, file cache, fresh root): the route with the lists and limits on (mode "black" with
# listed addresses, a force-black row of another client, both limits on with capacities no
# client reaches) against the same route with them off, back to back, ROUNDS times, wrk with 64
# connections. Last, the rate of refusals: both limits at their seeded capacities, so nearly
# every request is answered 429. Then the parameter bombs: a GET of 10,000 bracket keys (about
# 135 KB) and form bodies of 10,000 and 50,000 keys, each refused 400 before any value is built:
# the time of each and the resident size of the process before and after. Run by hand after
# `cmake --build build/release --target server`.
set -euo pipefail
BUILD="$(cd "${1:-build/release}" && pwd)"
PORT="${PORT:-2120}"
source "$(dirname "$0")/lib.sh"
bench_root "$PORT"
bench_start "http://127.0.0.1:$PORT/api/test" '"code":200'
DB="$(bench_sqlite)"

# Settings are edited in the database; the cached copies go, and the in-process copies are
# re-read within a second.
settle() { rm -rf "$ROOT/runtime/cache"; sleep 1.5; }
limits() {  # enable point global
  sqlite3 "$DB" "UPDATE quen_config SET json = json_set(json, '\$.qps.limit.enable', json('$1'),
    '\$.qps.limit.point', $2, '\$.qps.limit.global', $3) WHERE no = 'SYSTEM_SAFETY_API';"
}
lists_on() {
  sqlite3 "$DB" "INSERT INTO quen_config (no, json) VALUES ('IPS', '{\"mode\":\"black\"}');
    INSERT INTO quen_ips (ip, bind_type, end_time) VALUES ('10.0.0.1', 'black', 0), ('10.0.0.2', 'black', 0),
      ('10.0.0.3', 'force-black', 0);"
}
lists_off() { sqlite3 "$DB" "DELETE FROM quen_config WHERE no = 'IPS'; DELETE FROM quen_ips;"; }
on() { limits true 1000000000 1000000000; lists_on; settle; }
off() { limits false 15 50; lists_off; settle; }

wrk_rate() { wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" "$@" | awk '/Requests\/sec/ {print $2}'; }
pct() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1f%%", 100*(b-a)/b}'; }
URL="http://127.0.0.1:$PORT/api/test"
for i in $(seq "$ROUNDS"); do
  off
  plain=$(wrk_rate "$URL")
  on
  curl -s "$URL" | grep -q '"code":200' || { echo "the route is refused with the checks on" >&2; exit 1; }
  if [ "$i" = 1 ]; then  # the lists are in force: this client listed is refused
    sqlite3 "$DB" "INSERT INTO quen_ips (ip, bind_type, end_time) VALUES ('127.0.0.1', 'black', 0);"
    settle
    curl -s "$URL" | grep -q '"code":406' || { echo "a listed client is not refused" >&2; exit 1; }
    sqlite3 "$DB" "DELETE FROM quen_ips WHERE ip = '127.0.0.1';"
    settle
  fi
  checked=$(wrk_rate "$URL")
  lists_off
  echo "round $i: chain off $plain req/s   lists and limits on $checked req/s   cost $(pct "$checked" "$plain")"
done
off
limits true 15 50
settle
refused=$(wrk_rate "$URL")
echo "refusals (capacities 15 / 50): $refused req/s"

# ---- parameter bombs ----
rss() { awk '/VmRSS/ {print $2 " kB"}' "/proc/$API_PID/status"; }
BOMBS="$(mktemp -d /tmp/bench-bombs-XXXXXX)"
python3 - "$BOMBS" <<'PY'
import sys
d = sys.argv[1]
open(d + "/query", "w").write("&".join(f"k{i}[1000]=1" for i in range(10000)))
open(d + "/form10k", "w").write("&".join(f"k{i}[1000]=1" for i in range(10000)))
open(d + "/form50k", "w").write("&".join(f"k{i}[1000]=1" for i in range(50000)))
PY
echo "resident before the bombs: $(rss)"
for i in $(seq "$ROUNDS"); do
  q=$(curl -s -o /dev/null -w '%{http_code} %{time_total}s' "$URL?$(cat "$BOMBS/query")")
  f1=$(curl -s -o /dev/null -w '%{http_code} %{time_total}s' -H 'Content-Type: application/x-www-form-urlencoded' \
    --data-binary @"$BOMBS/form10k" "$URL")
  f5=$(curl -s -o /dev/null -w '%{http_code} %{time_total}s' -H 'Content-Type: application/x-www-form-urlencoded' \
    --data-binary @"$BOMBS/form50k" "$URL")
  echo "round $i: GET 10,000 keys $q   form 10,000 keys $f1   form 50,000 keys $f5   resident $(rss)"
done
rm -rf "$BOMBS"
