#!/usr/bin/env bash
# The generic list read on the running binary (installed, SQLite, file cache, fresh root):
# GET /api/article-tags/find over 50 tag rows (a page of 10 with the total) with the response
# cache off and on (the request's cache=true), beside the trivial /api/test, back to back,
# ROUNDS times, wrk with 64 connections; requests per second and the 99th percentile latency.
# Run by hand after `cmake --build build/release --target server`.
set -euo pipefail
BUILD="$(cd "${1:-build/release}" && pwd)"
PORT="${PORT:-2130}"
source "$(dirname "$0")/lib.sh"
bench_root "$PORT"
BASE="http://127.0.0.1:$PORT"
bench_start "$BASE/api/article-tags/find" '"code":204'
DB="$(bench_sqlite)"
rows=""
for i in $(seq 50); do rows="$rows('tag $i', 'about tag $i', $i, 1, $((1700000000 + i)), $((1700000000 + i)), 0),"; done
sqlite3 "$DB" "INSERT INTO quen_article_tags (name, \"describe\", serial, uid, create_time, update_time, delete_time)
  VALUES ${rows%,};"
# a list total is reused for up to a second by a process that wrote nothing itself
sleep 1.2
curl -s "$BASE/api/article-tags/find" | grep -q '"count":50' || { echo "find does not see the rows" >&2; exit 1; }
curl -s "$BASE/api/article-tags/find?cache=true" > /dev/null
sleep 0.5
curl -s "$BASE/api/article-tags/find?cache=true" | grep -q '来自缓存' || { echo "the cached read is not served" >&2; exit 1; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for i in $(seq "$ROUNDS"); do
  echo "round $i: /api/test $(measure "$BASE/api/test")"
  echo "round $i: find, cache off $(measure "$BASE/api/article-tags/find")"
  echo "round $i: find, cache on  $(measure "$BASE/api/article-tags/find?cache=true")"
done
