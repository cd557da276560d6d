#!/usr/bin/env bash
# The pages people load most, on the running binary (installed, fresh root, file cache): GET
# /api/article/find (a page of ten) over SIZES articles by 5 authors, each article with two tags
# and one group, with the response cache off and on (the request's cache=true); one article
# (article/take) and one post (post/take); beside the trivial /api/test in the same run, wrk with
# 64 connections, ROUNDS times, on each engine of ENGINES ("sqlite", "postgres": throw-away
# servers of scripts/services.sh). Then the mixed load: for MIX_SECONDS (default 120) cached
# pages, single articles and /api/test over h2c run beside the page of ten (see mixed), which is
# measured in the last DURATION of it and given as a share of the page alone. Prints req/s, the 99th
# percentile, the server's largest resident size under the rounds' load and its resident size at
# the end of the mixed load. The bare Beast server (bench/bare_server.cpp) answers beside it in
# the same run, and each figure is also given as a share of the bare server's; the servers run on
# SERVER_CPUS and the load generators on CLIENT_CPUS.
# Run by hand after `cmake --build build/release --target server bench_bare_server`.
set -euo pipefail
BUILD="$(cd "${1:-build/release}" && pwd)"
PORT="${PORT:-2140}" BARE_PORT="${BARE_PORT:-2141}"
SERVER_CPUS="${SERVER_CPUS:-2-4}" CLIENT_CPUS="${CLIENT_CPUS:-5-7}"
ENGINES="${ENGINES:-sqlite postgres}"
SIZES="${SIZES:-200 100000}"
MIX_SECONDS="${MIX_SECONDS:-120}" MIX_RPS="${MIX_RPS:-250}"
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/lib.sh"
BASE="http://127.0.0.1:$PORT"
taskset -c "$SERVER_CPUS" "$BUILD/bench_bare_server" "$BARE_PORT" & BARE_PID=$!
# "<req/s> req/s, p99 <latency> (<share> of bare)"
beside_bare() {
  local line rate
  line="$(measure "$1")"
  rate="${line%% *}"
  echo "$line ($(awk -v a="$rate" -v b="$BARE" 'BEGIN {printf "%.3f", a/b}') of bare)"
}

stop_services() { "$HERE/../scripts/services.sh" stop >/dev/null 2>&1 || true; }
stop_bare() { kill "$BARE_PID" 2>/dev/null || true; }
trap 'bench_cleanup; stop_bare' EXIT
case " $ENGINES " in *" postgres "*) eval "$("$HERE/../scripts/services.sh" start)"; trap 'bench_cleanup; stop_bare; stop_services' EXIT ;; esac

# Largest VmRSS of the server, in MB, sampled every 200 ms until the file $1 exists.
watch_rss() {
  local max=0 kb
  while [ ! -e "$1" ]; do
    kb="$(awk '/^VmRSS/ {print $2}' "/proc/$API_PID/status" 2>/dev/null || echo 0)"
    [ "${kb:-0}" -gt "$max" ] && max="$kb"
    sleep 0.2
  done
  echo $((max / 1024))
}

# 50 posts by the 5 authors of seed_sql.
posts_sql() {
  cat <<SQL
INSERT INTO quen_post (uid, title, content, images, video, music, visible, visit, location, hots, scene, is_top, ip,
                       comment_auth, create_time, update_time, delete_time)
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50)
  SELECT 1 + i % 5, 'Post ' || i, 'What post ' || i || ' says, at some length for a post', '[]', '{}', '{}',
         'everyone', i, '', 0, 'trend', 0, '10.0.0.1', 'everyone', 1700000000 + i, 1700000000 + i, 0 FROM n;
SQL
}

# The page of ten measured in the last DURATION of MIX_SECONDS of other reads beside it, each
# paced (h2load --rps, per client) so that they are traffic beside the page and not a second
# saturating load: cached pages and twenty single articles in turn (8 clients), and /api/test
# over h2c (8 clients, 10 streams each), MIX_RPS requests per second per client (default 250:
# 4,000 a second in all). "<req/s> req/s, p99 <latency>".
mixed() {
  local secs="${DURATION%s}" pids=() line takes=()
  local on=${CLIENT_CPUS:+taskset -c "$CLIENT_CPUS"}
  for id in $(seq 20); do takes+=("$BASE/api/article/take?id=$id"); done
  $on h2load -c 8 -m 4 --rps "$MIX_RPS" -D "$MIX_SECONDS" "$BASE/api/article/find?cache=true" "${takes[@]}" > /dev/null & pids+=($!)
  $on h2load -c 8 -m 10 --rps "$MIX_RPS" -D "$MIX_SECONDS" "$BASE/api/test" > /dev/null & pids+=($!)
  sleep $((MIX_SECONDS > secs + 1 ? MIX_SECONDS - secs - 1 : 0))
  line="$(measure "$BASE/api/article/find")"
  wait "${pids[@]}"
  echo "$line"
}

run() {  # engine size
  local engine="$1" size="$2" toml run_sql
  if [ "$engine" = postgres ]; then
    export PGPASSWORD="$TEST_PG_PASSWORD"
    run_sql() { psql -q -v ON_ERROR_STOP=1 -h "$TEST_PG_HOST" -p "$TEST_PG_PORT" -U "$TEST_PG_USER" -d "$TEST_PG_DB" "$@"; }
    # the server keeps its tables in the schema named after the user (public when there is none)
    run_sql -c "DROP SCHEMA IF EXISTS \"$TEST_PG_USER\" CASCADE; DROP SCHEMA public CASCADE; CREATE SCHEMA public;" 2>/dev/null
    toml="$(printf '[main]\ntype = "PostgreSQL"\nhostname = "%s"\nport = "%s"\nusername = "%s"\ndatabase = "%s"\npassword = "%s"\nprefix = "quen_"' \
      "$TEST_PG_HOST" "$TEST_PG_PORT" "$TEST_PG_USER" "$TEST_PG_DB" "$TEST_PG_PASSWORD")"
    bench_root "$PORT" "$toml"
    bench_start "$BASE/api/article/find" '"code":204'
    seed_sql "$size" "repeat('<p>body text</p>', 120)" | run_sql
    posts_sql | run_sql
    run_sql -c 'ANALYZE;'
  else
    bench_root "$PORT"
    bench_start "$BASE/api/article/find" '"code":204'
    local db; db="$(bench_sqlite)"
    seed_sql "$size" "printf('%.1920c', 'x')" | sqlite3 "$db"
    posts_sql | sqlite3 "$db"
    sqlite3 "$db" 'ANALYZE;'
  fi
  sleep 1.1  # the seed went in beside the server, whose list totals hold for up to a second
  curl -s "$BASE/api/article/find" | grep -q "\"count\":$size" || { echo "find does not see the $size articles" >&2; exit 1; }
  curl -s "$BASE/api/article/find?cache=true" > /dev/null
  sleep 0.5
  curl -s "$BASE/api/article/find?cache=true" | grep -q '来自缓存' || { echo "the cached read is not served" >&2; exit 1; }

  local done_flag="$ROOT/rss.done" rss_file="$ROOT/rss.txt"
  (watch_rss "$done_flag" > "$rss_file") & local rss_pid=$!
  echo "$engine, $size articles (load before: $(cut -d' ' -f1-3 /proc/loadavg))"
  for i in $(seq "$ROUNDS"); do
    local bare_line; bare_line="$(measure "http://127.0.0.1:$BARE_PORT/ping")"
    BARE="${bare_line%% *}"
    echo "  round $i: bare              $bare_line"
    echo "  round $i: /api/test        $(beside_bare "$BASE/api/test")"
    echo "  round $i: find, cache off  $(beside_bare "$BASE/api/article/find")"
    echo "  round $i: find, cache on   $(beside_bare "$BASE/api/article/find?cache=true")"
    echo "  round $i: take, one article $(beside_bare "$BASE/api/article/take?id=1")"
    echo "  round $i: take, one post    $(beside_bare "$BASE/api/post/take?id=1")"
  done
  touch "$done_flag"; wait "$rss_pid"
  echo "  largest resident size under load: $(cat "$rss_file") MB"
  local alone mix
  alone="$(measure "$BASE/api/article/find")"
  mix="$(mixed)"
  echo "  find, cache off, alone:       $alone"
  echo "  find, cache off, mixed load:  $mix ($(awk -v a="${mix%% *}" -v b="${alone%% *}" 'BEGIN {printf "%.3f", a/b}') of alone)"
  echo "  resident size after ${MIX_SECONDS} s of mixed load: $(( $(awk '/^VmRSS/ {print $2}' "/proc/$API_PID/status") / 1024 )) MB"
  bench_cleanup
}

for engine in $ENGINES; do
  for size in $SIZES; do run "$engine" "$size"; done
done
