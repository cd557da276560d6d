#!/usr/bin/env bash
# The site lists on the running binary (installed, SQLite, file cache, fresh root): GET
# /api/album/find and /api/links/find over 50 rows each in two groups (a page of 10 with the
# total, each row completed with its groups, the albums also with their author cards), with the
# response cache off and on (the request's cache=true), beside the trivial /api/test, back to
# back, ROUNDS times, wrk with 64 connections; requests per second and the 99th percentile.
# Run by hand after `cmake --build build/release --target server`.
set -euo pipefail
BUILD="$(cd "${1:-build/release}" && pwd)"
PORT="${PORT:-2131}"
source "$(dirname "$0")/lib.sh"
bench_root "$PORT"
BASE="http://127.0.0.1:$PORT"
bench_start "$BASE/api/album/find" '"code":204'
DB="$(bench_sqlite)"
t=1700000000
albums="" links="" album_joins="" link_joins=""
for i in $(seq 50); do
  albums="$albums('album $i', 'about album $i', '/a/$i.png', $i, 1, $((t + i)), $((t + i)), 0),"
  # unreachable addresses: the link check marks them offline without leaving the machine
  links="$links('site $i', 'about site $i', 'http://127.0.0.1:9/$i', $i, 1, $((t + i)), $((t + i)), 0),"
  album_joins="$album_joins($i, $((i % 2 + 1)), $t, $t),"
  link_joins="$link_joins($i, $((i % 2 + 1)), $t, $t),"
done
sqlite3 "$DB" "
  INSERT INTO quen_users (id, account, password, nickname, status, create_time, update_time)
    VALUES (1, 'admin', 'x', 'admin', 'normal', $t, $t);
  INSERT INTO quen_album_group (id, name, \"describe\", uid, create_time, update_time, delete_time)
    VALUES (1, 'one', 'first', 1, $t, $t, 0), (2, 'two', 'second', 1, $t, $t, 0);
  INSERT OR IGNORE INTO quen_links_group (id, name, \"describe\", create_time, update_time, delete_time)
    VALUES (1, 'one', 'first', $t, $t, 0);
  INSERT INTO quen_links_group (id, name, \"describe\", create_time, update_time, delete_time)
    VALUES (2, 'two', 'second', $t, $t, 0);
  INSERT INTO quen_album (title, content, image, serial, uid, create_time, update_time, delete_time) VALUES ${albums%,};
  INSERT INTO quen_links (nickname, \"describe\", url, serial, uid, create_time, update_time, delete_time) VALUES ${links%,};
  INSERT INTO quen_album_join_group (album_id, group_id, create_time, update_time) VALUES ${album_joins%,};
  INSERT INTO quen_links_join_group (links_id, group_id, create_time, update_time) VALUES ${link_joins%,};"
# a list total is reused for up to a second by a process that wrote nothing itself
sleep 1.2
for list in album links; do
  # read whole before matching: a grep that stops early would fail the pipe
  page="$(curl -s "$BASE/api/$list/find")"
  grep -q '"count":50' <<< "$page" || { echo "$list/find does not see the rows" >&2; exit 1; }
  grep -q '"group":\[{' <<< "$page" || { echo "$list/find has no groups" >&2; exit 1; }
  curl -s "$BASE/api/$list/find?cache=true" > /dev/null
done
# the stores run in the background: a loaded machine may take a moment
for list in album links; do
  for _ in $(seq 20); do
    page="$(curl -s "$BASE/api/$list/find?cache=true")"
    grep -q '来自缓存' <<< "$page" && break
    sleep 0.2
  done
  grep -q '来自缓存' <<< "$page" || { echo "the cached $list read is not served" >&2; exit 1; }
done

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for i in $(seq "$ROUNDS"); do
  echo "round $i: /api/test $(measure "$BASE/api/test")"
  for list in album links; do
    echo "round $i: $list/find, cache off $(measure "$BASE/api/$list/find")"
    echo "round $i: $list/find, cache on  $(measure "$BASE/api/$list/find?cache=true")"
  done
done
