#!/usr/bin/env bash
# The page people load most: GET /api/article/find on the running binary (installed, fresh root,
# file cache) over SIZES articles by 5 authors, each article with two tags and one group, with
# the response cache off and on (the request's cache=true), beside the trivial /api/test in the
# same run, wrk with 64 connections, ROUNDS times, on each engine of ENGINES ("sqlite",
# "postgres": throw-away servers of scripts/services.sh). Prints req/s, the 99th percentile and
# the server's largest resident size while it was under load. The bare Beast server
# (bench/bare_server.cpp) answers beside it in the same run, and each figure is also given as a
# share of the bare server's; the servers run on SERVER_CPUS and wrk on CLIENT_CPUS.
# Run by hand after `cmake --build build/release --target server bench_bare_server`.
set -euo pipefail
BUILD="$(cd "${1:-build/release}" && pwd)"
PORT="${PORT:-2140}" BARE_PORT="${BARE_PORT:-2141}"
SERVER_CPUS="${SERVER_CPUS:-2-4}" CLIENT_CPUS="${CLIENT_CPUS:-5-7}"
ENGINES="${ENGINES:-sqlite postgres}"
SIZES="${SIZES:-200 100000}"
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

# The articles, their authors, tags and groups; one SQL text for both engines but the body.
seed_sql() {  # size body-expression
  cat <<SQL
INSERT INTO quen_users (id, account, nickname, status, sign_in_time, create_time, update_time, delete_time)
  VALUES (1, 'author1', 'Author 1', 'normal', 1700000000, 1700000000, 1700000000, 0),
         (2, 'author2', 'Author 2', 'normal', 1700000000, 1700000000, 1700000000, 0),
         (3, 'author3', 'Author 3', 'normal', 1700000000, 1700000000, 1700000000, 0),
         (4, 'author4', 'Author 4', 'normal', 1700000000, 1700000000, 1700000000, 0),
         (5, 'author5', 'Author 5', 'normal', 1700000000, 1700000000, 1700000000, 0);
INSERT INTO quen_article_tags (name, "describe", serial, uid, create_time, update_time, delete_time)
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10)
  SELECT 'tag ' || i, 'about tag ' || i, i, 1, 1700000000, 1700000000, 0 FROM n;
INSERT INTO quen_article_group (pid, no, name, "describe", serial, leader, uid, create_time, update_time, delete_time)
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5)
  SELECT 0, 'group-' || i, 'group ' || i, 'about group ' || i, i, '', 1, 1700000000, 1700000000, 0 FROM n;
INSERT INTO quen_article (title, abstract, content, covers, top, visit, status, serial, visible, config, uid,
                          remark, json, text, create_time, update_time, last_update, delete_time)
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $1)
  SELECT 'Article ' || i, 'What article ' || i || ' is about', $2, '[]', 0, i % 50, 'release', i % 7,
         'everyone', '{"comment":{"allow":"yes","show":"yes"},"editor":"rich-text","password":""}',
         1 + i % 5, '', 'null', '', 1700000000 + i, 1700000000 + i, 0, 0 FROM n;
INSERT INTO quen_article_join_tags (article_id, tag_id) SELECT id, 1 + id % 10 FROM quen_article;
INSERT INTO quen_article_join_tags (article_id, tag_id) SELECT id, 1 + (id + 3) % 10 FROM quen_article;
INSERT INTO quen_article_join_group (article_id, group_id) SELECT id, 1 + id % 5 FROM quen_article;
SQL
}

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
    run_sql -c 'ANALYZE;'
  else
    bench_root "$PORT"
    bench_start "$BASE/api/article/find" '"code":204'
    local db; db="$(bench_sqlite)"
    seed_sql "$size" "printf('%.1920c', 'x')" | sqlite3 "$db"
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
  done
  touch "$done_flag"; wait "$rss_pid"
  echo "  largest resident size under load: $(cat "$rss_file") MB"
  bench_cleanup
}

for engine in $ENGINES; do
  for size in $SIZES; do run "$engine" "$size"; done
done
