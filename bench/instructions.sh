#!/usr/bin/env bash
# Instructions per request of the running binary, counted by callgrind: the same count for the
# same binary and requests however busy the machine is, so a change of a few percent shows. A
# fresh SQLite root with 200 articles (bench/lib.sh's seed_sql) and a signed-in caller; for each
# route, N requests on one connection (h2load; HTTP/1.1, and h2c with 10 streams), counted from
# a zeroed counter. The periodic reload of the rights (every user's, held at most a second, which
# valgrind's slowness makes run far more often per request than at full speed) is left out of
# each figure.
# KEEP=DIR keeps each count's callgrind dump there, for callgrind_annotate.
# Run by hand after `cmake --build build/release --target server bench_api_token`.
set -euo pipefail
BUILD="$(cd "${1:-build/release}" && pwd)"
N="${N:-2000}" PORT="${PORT:-2160}"
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/lib.sh"
OUT="$(mktemp -d /tmp/instructions-XXXXXX)"
stop() {
  [ -n "${VG_PID:-}" ] && kill "$VG_PID" 2>/dev/null && wait "$VG_PID" 2>/dev/null
  bench_cleanup
  rm -rf "$OUT"
}
trap stop EXIT

bench_root "$PORT"
bench_start "http://127.0.0.1:$PORT/api/article/find" '"code":204'
seed_sql 200 "printf('%.1920c', 'x')" | sqlite3 "$(bench_sqlite)"
TOKEN="$("$BUILD/bench_api_token" "$ROOT")"
kill "$API_PID"; wait "$API_PID" 2>/dev/null || true; API_PID=""
# the malloc cache named already: the server would otherwise start itself again, outside valgrind
(cd "$ROOT" && GLIBC_TUNABLES=glibc.malloc.tcache_count=16 exec valgrind --tool=callgrind --callgrind-out-file="$OUT/cg" \
  "$BUILD/server" > /dev/null 2>&1) &
VG_PID=$!
for _ in $(seq 600); do
  curl -s -m 2 "http://127.0.0.1:$PORT/api/test" | grep -q '"code":200' && break
  sleep 0.5
done

# "<instructions per request>" of N requests: h2load arguments follow
count() {
  local n="$1"; shift
  h2load -n 300 -c 1 "$@" > /dev/null  # warm: memos, held rows, statements
  callgrind_control -z "$VG_PID" > /dev/null 2>&1
  h2load -n "$n" -c 1 "$@" | grep -q "status codes: $n 2xx" || { echo "not every request answered 2xx" >&2; exit 1; }
  callgrind_control -d "$VG_PID" > /dev/null 2>&1
  local dump; dump="$(ls -t "$OUT"/cg.* | head -1)"
  callgrind_annotate --inclusive=yes "$dump" 2>/dev/null | awk -v n="$n" '
    /PROGRAM TOTALS/ {gsub(",", "", $1); total = $1}
    /cache::.*ReadAndHold/ {gsub(",", "", $1); rights = $1}
    END {printf "%.0f", (total - rights) / n}'
  if [ -n "${KEEP:-}" ]; then mkdir -p "$KEEP"; mv "$dump" "$KEEP/$(echo "$*" | tr -c "a-zA-Z0-9\n" _ | cut -c1-80).cg"; else rm -f "$dump"; fi
}
URL="http://127.0.0.1:$PORT"
echo "instructions per request (callgrind, $N requests on one connection):"
echo "  /api/test, HTTP/1.1:                  $(count "$N" --h1 "$URL/api/test")"
echo "  /api/test, h2c:                       $(count "$N" -m 10 "$URL/api/test")"
echo "  /api/test/request signed in, h2c:     $(count "$N" -m 10 -H "Authorization: $TOKEN" "$URL/api/test/request")"
echo "  /api/article/find (200, cache off):   $(count $((N / 4)) --h1 "$URL/api/article/find")"
echo "  /api/article/find?cache=true:         $(count $((N / 4)) --h1 "$URL/api/article/find?cache=true")"
echo "  /api/article/take?id=1:               $(count $((N / 4)) --h1 "$URL/api/article/take?id=1")"
echo "  /api/config/find?cache=true:          $(count "$N" --h1 "$URL/api/config/find?cache=true")"
