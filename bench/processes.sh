#!/usr/bin/env bash
# Several processes on one PostgreSQL database and one Redis cache against one process: the
# release binary in three roots sharing one root's config/ (database settings and the
# encrypted settings file naming the Redis cache), each on its own port and pinned to its own
# cores, with wrk on all three ports at once; then one process alone on the cores of the first.
# The load is read-mostly article pages: the article list and single articles, with the
# response cache on (cache=true) and off, with one edit in every WRITE_EVERY requests.
# Prints req/s and the 99th percentile per process, and the sum against the one process.
# Run by hand after
#   cmake --build build/release --target server bench_redis_root
# CORES_1..CORES_3: the cores of the three processes (default 2,3 4,5 6,7); WRK_CORES,
# DB_CORES: those of wrk and of PostgreSQL and Redis (default: all). On a machine with fewer
# cores the figures say nothing about the scaling.
set -euo pipefail
BUILD="$(cd "${1:-build/release}" && pwd)"
HERE="$(cd "$(dirname "$0")" && pwd)"
CORES_1="${CORES_1:-2,3}" CORES_2="${CORES_2:-4,5}" CORES_3="${CORES_3:-6,7}"
WRK_CORES="${WRK_CORES:-0-$(( $(nproc) - 1 ))}" DB_CORES="${DB_CORES:-0-$(( $(nproc) - 1 ))}"
CONNS="${CONNS:-64}" THREADS="${THREADS:-2}" DURATION="${DURATION:-10s}" SIZE="${SIZE:-1000}"
WRITE_EVERY="${WRITE_EVERY:-50}"
BASE_PORT="${BASE_PORT:-2150}"
PIDS=() ROOTS=()

cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  for r in "${ROOTS[@]}"; do rm -rf "$r"; done
  "$HERE/../scripts/services.sh" stop >/dev/null 2>&1 || true
}
trap cleanup EXIT
eval "$("$HERE/../scripts/services.sh" start)"
export PGPASSWORD="$TEST_PG_PASSWORD"
run_sql() { psql -q -v ON_ERROR_STOP=1 -h "$TEST_PG_HOST" -p "$TEST_PG_PORT" -U "$TEST_PG_USER" -d "$TEST_PG_DB" "$@"; }
# the test servers on their own cores
source "/tmp/services-$(printf '%s' "$(cd "$HERE/.." && pwd)" | md5sum | cut -c1-12).state"
pg_pid="$(head -1 "$SVC_DIR/pg/data/postmaster.pid" 2>/dev/null || true)"
redis_pid="$(cat "$SVC_DIR/redis.pid" 2>/dev/null || true)"
for p in $pg_pid $redis_pid; do taskset -a -cp "$DB_CORES" "$p" >/dev/null 2>&1 || true; done

make_root() {  # index port
  local root; root="$(mktemp -d /tmp/bench-procs-XXXXXX)"
  if [ "$1" = 1 ]; then
    mkdir -p "$root/config/toml" "$root/config/i18n"
    echo '{}' > "$root/config/i18n/zh-cn.json"
    printf '[main]\ntype = "PostgreSQL"\nhostname = "%s"\nport = "%s"\nusername = "%s"\ndatabase = "%s"\npassword = "%s"\nprefix = "quen_"\n' \
      "$TEST_PG_HOST" "$TEST_PG_PORT" "$TEST_PG_USER" "$TEST_PG_DB" "$TEST_PG_PASSWORD" > "$root/config/toml/database.toml"
    "$BUILD/bench_redis_root" "$root" "$TEST_REDIS_HOST" "$TEST_REDIS_PORT" "bench$$"
  else
    cp -a "${ROOTS[0]}/config" "$root/config"
  fi
  printf '[app]\nport = %s\ndebug = false\ntoken_name = "QUEN_LOGIN_TOKEN"\n' "$2" > "$root/config/toml/app.toml"
  echo "$root"
}

start() {  # root cores port
  (cd "$1" && exec taskset -c "$2" "$BUILD/server" > stdout.txt 2> stderr.txt) & PIDS+=($!)
  for _ in $(seq 300); do
    curl -s "http://127.0.0.1:$3/api/test" | grep -q '"code":200' && return 0
    sleep 0.2
  done
  echo "the server on $3 did not answer; its log:" >&2; tail -20 "$1/stderr.txt" >&2; exit 1
}

# The request mix, one wrk script per port: list pages and articles, cached and not, and now
# and then an edit of an article by a signed-in manager.
mix() {  # token
  cat <<LUA
local n = 0
request = function()
  n = n + 1
  if n % $WRITE_EVERY == 0 then
    local body = '{"id":' .. (n % $SIZE + 1) .. ',"title":"Article edited ' .. n .. '"}'
    return wrk.format("PUT", "/api/article/update", {["Authorization"] = "$1", ["Content-Type"] = "application/json"}, body)
  end
  local k = n % 4
  if k == 0 then return wrk.format("GET", "/api/article/find?cache=true&page=" .. (n % 20 + 1)) end
  if k == 1 then return wrk.format("GET", "/api/article/find?page=" .. (n % 20 + 1)) end
  if k == 2 then return wrk.format("GET", "/api/article/take?cache=true&id=" .. (n % $SIZE + 1)) end
  return wrk.format("GET", "/api/article/take?id=" .. (n % $SIZE + 1))
end
LUA
}

measure() {  # port script -> "<req/s> <p99>"
  taskset -c "$WRK_CORES" wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency -s "$2" "http://127.0.0.1:$1" |
    awk '/Requests\/sec/ {r=$2} /^ +99%/ {p=$2} END {print r " " p}'
}

run_sql -c 'DROP SCHEMA IF EXISTS "'"$TEST_PG_USER"'" CASCADE; DROP SCHEMA public CASCADE; CREATE SCHEMA public;' 2>/dev/null
r1="$(make_root 1 "$BASE_PORT")"; ROOTS=("$r1")
start "$r1" "$CORES_1" "$BASE_PORT"
run_sql <<SQL
INSERT INTO quen_users (id, account, password, status, sign_in_time, create_time, update_time, delete_time)
  VALUES (1, 'manager', '\$2a\$04\$bench-manager', 'normal', 1700000000, 1700000000, 1700000000, 0);
INSERT INTO quen_article (title, abstract, content, covers, top, visit, status, serial, visible, config, uid,
                          remark, json, text, create_time, update_time, last_update, delete_time)
  SELECT 'Article ' || i, 'About article ' || i, repeat('<p>body text</p>', 120), '[]', 0, i % 50, 'release', i % 7,
         'everyone', '{"comment":{"allow":"yes","show":"yes"},"editor":"rich-text","password":""}',
         1, '', 'null', '', 1700000000 + i, 1700000000 + i, 0, 0 FROM generate_series(1, $SIZE) AS i;
ANALYZE quen_article;
SQL
token="$("$BUILD/bench_redis_root" --token "$r1" 1 '$2a$04$bench-manager')"
curl -s -X PUT -H "Authorization: $token" -H 'Content-Type: application/json' -d '{"id":1,"title":"Article 1"}' \
  "http://127.0.0.1:$BASE_PORT/api/article/update" | grep -q '"code":200' || { echo "the edit of the mix is refused" >&2; exit 1; }
script="$(mktemp /tmp/bench-procs-mix-XXXXXX.lua)"; ROOTS+=("$script")
mix "$token" > "$script"
r2="$(make_root 2 $((BASE_PORT + 1)))"; ROOTS+=("$r2")
r3="$(make_root 3 $((BASE_PORT + 2)))"; ROOTS+=("$r3")
start "$r2" "$CORES_2" $((BASE_PORT + 1))
start "$r3" "$CORES_3" $((BASE_PORT + 2))
curl -s -X DELETE -H "Authorization: $token" "http://127.0.0.1:$BASE_PORT/api/cache/clear" > /dev/null
sleep 1.1

echo "three processes (cores $CORES_1 / $CORES_2 / $CORES_3), load before: $(cut -d' ' -f1-3 /proc/loadavg)"
out="$(mktemp -d /tmp/bench-procs-out-XXXXXX)"; ROOTS+=("$out")
loads=()
for i in 0 1 2; do measure $((BASE_PORT + i)) "$script" > "$out/$i" & loads+=($!); done
wait "${loads[@]}"
total=0
for i in 0 1 2; do
  read -r rps p99 < "$out/$i"
  echo "  process $((i + 1)): $rps req/s, p99 $p99"
  total="$(awk -v a="$total" -v b="$rps" 'BEGIN {print a + b}')"
done
echo "  together: $total req/s"

# one process alone on the first one's cores
kill "${PIDS[1]}" "${PIDS[2]}"; wait "${PIDS[1]}" "${PIDS[2]}" 2>/dev/null || true
read -r one one_p99 <<< "$(measure "$BASE_PORT" "$script")"
echo "one process (cores $CORES_1): $one req/s, p99 $one_p99"
awk -v t="$total" -v o="$one" 'BEGIN {if (o > 0) printf "three against one: %.2f times\n", t / o}'
