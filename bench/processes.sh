#!/usr/bin/env bash
# Several processes on one database (PostgreSQL, or MariaDB with ENGINE=mariadb) and one Redis
# cache against one process: the release binary in three roots sharing one root's config/
# (database settings and the encrypted settings file naming the Redis cache), each on its own
# port and pinned to its own cores, with wrk on all three ports at once; then one process alone
# on the cores of the first.
# The load is read-mostly article pages: the article list and single articles, with the
# response cache on (cache=true) and off, with one edit in every WRITE_EVERY requests.
# Run by hand after
#   cmake --build build/release --target server bench_redis_root
# CORES_1..CORES_3: the cores of the three processes (default 2,3 4,5 6,7); WRK_CORES,
# DB_CORES: those of wrk and of the database server and Redis (default: all). On a machine with
# fewer cores the figures say nothing about the scaling.
#
# Besides req/s and the 99th percentile per process and the sum against the one process, each
# run prints where it stands:
# - statements and rows read per request: the database's own counters before and after the run
#   (PostgreSQL: xact_commit + xact_rollback and tup_returned of pg_stat_database for the
#   database; MariaDB: the global status Questions and Innodb_rows_read, or Rows_read, the rows
#   read by any engine, where the server no longer counts Innodb_rows_read, as MariaDB 10.11
#   does not) over the requests wrk counted. The counters are read once the servers are idle: PostgreSQL's backends report
#   theirs up to 10 s after they go idle (SETTLE, default 11 s; 2 s on MariaDB, for the last
#   visits flush). What the bench's own counter read costs is measured once (two reads back to
#   back) and taken off each run; what the servers do on their own while idle is counted in.
# - the response cache's hit rate: the mix's wrk script counts the requests it sends with
#   cache=true and the answers whose message carries the server's "from the cache" suffix (only
#   a read with cache=true can carry it), per wrk thread, summed in wrk's done().
# - the cores each part used: utime + stime deltas from /proc/<pid>/stat over the run's wall
#   time, for each server process, the database server (PostgreSQL: the postmaster with the
#   children it reaped and its living backends), Redis and wrk (the children time of the shell
#   that waited for it); and a warning when wrk, or the database and Redis, used 90% or more of
#   the cores they are pinned to: then the figure measures them, not the server.
set -euo pipefail
BUILD="$(cd "${1:-build/release}" && pwd)"
HERE="$(cd "$(dirname "$0")" && pwd)"
ENGINE="${ENGINE:-postgres}"
case "$ENGINE" in
  postgres) SETTLE="${SETTLE:-11}" ;;
  mariadb) SETTLE="${SETTLE:-2}" ;;
  *) echo "ENGINE is postgres or mariadb, not $ENGINE" >&2; exit 2 ;;
esac
CORES_1="${CORES_1:-2,3}" CORES_2="${CORES_2:-4,5}" CORES_3="${CORES_3:-6,7}"
WRK_CORES="${WRK_CORES:-0-$(( $(nproc) - 1 ))}" DB_CORES="${DB_CORES:-0-$(( $(nproc) - 1 ))}"
CONNS="${CONNS:-64}" THREADS="${THREADS:-2}" DURATION="${DURATION:-10s}" SIZE="${SIZE:-1000}"
WRITE_EVERY="${WRITE_EVERY:-50}"
BASE_PORT="${BASE_PORT:-2150}"
TICKS="$(getconf CLK_TCK)"
PIDS=() ROOTS=()

cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  for r in "${ROOTS[@]}"; do rm -rf "$r"; done
  "$HERE/../scripts/services.sh" stop >/dev/null 2>&1 || true
}
trap cleanup EXIT
eval "$("$HERE/../scripts/services.sh" start)"
export PGPASSWORD="$TEST_PG_PASSWORD" MYSQL_PWD="$TEST_MYSQL_PASSWORD"
run_sql() {
  if [ "$ENGINE" = postgres ]; then
    psql -q -v ON_ERROR_STOP=1 -h "$TEST_PG_HOST" -p "$TEST_PG_PORT" -U "$TEST_PG_USER" -d "$TEST_PG_DB" "$@"
  else
    mariadb --no-defaults -N -B -h "$TEST_MYSQL_HOST" -P "$TEST_MYSQL_PORT" -u "$TEST_MYSQL_USER" "$TEST_MYSQL_DB" "$@"
  fi
}
# the test servers on their own cores
source "/tmp/services-$(printf '%s' "$(cd "$HERE/.." && pwd)" | md5sum | cut -c1-12).state"
if [ "$ENGINE" = postgres ]; then
  db_pid="$(head -1 "$SVC_DIR/pg/data/postmaster.pid" 2>/dev/null || true)"
else
  db_pid="$(cat "$SVC_DIR/mysql.pid" 2>/dev/null || true)"
fi
redis_pid="$(cat "$SVC_DIR/redis.pid" 2>/dev/null || true)"
for p in $db_pid $redis_pid; do taskset -a -cp "$DB_CORES" "$p" >/dev/null 2>&1 || true; done

# The database's counters: "<statements> <rows read>"; STATEMENTS_COUNTER and ROWS_COUNTER name
# them.
STATEMENTS_COUNTER=Questions
if [ "$ENGINE" = postgres ]; then
  STATEMENTS_COUNTER="xact_commit + xact_rollback" ROWS_COUNTER=tup_returned
elif [ -n "$(run_sql -e "SHOW GLOBAL STATUS LIKE 'Innodb_rows_read'")" ]; then
  ROWS_COUNTER=Innodb_rows_read
else
  ROWS_COUNTER=Rows_read
fi
counters() {
  if [ "$ENGINE" = postgres ]; then
    run_sql -tA -F' ' -c 'SELECT xact_commit + xact_rollback, tup_returned FROM pg_stat_database WHERE datname = current_database()'
  else
    run_sql -e "SHOW GLOBAL STATUS WHERE Variable_name IN ('Questions', '$ROWS_COUNTER')" |
      awk -v rows="$ROWS_COUNTER" '{v[$1] = $2} END {print v["Questions"], v[rows]}'
  fi
}

# CPU ticks of a process with the children it reaped, and of its living children.
ticks() {  # pid
  local kids
  kids="$(pgrep -P "$1" | tr '\n' ' ')"
  # shellcheck disable=SC2086
  for p in "$1" $kids; do sed 's/^.*) //' "/proc/$p/stat" 2>/dev/null || true; done |
    awk 'NR == 1 {t += $14 + $15} {t += $12 + $13} END {print t + 0}'
}

core_count() {  # a taskset list such as 2,3 or 8-11
  tr ',' '\n' <<< "$1" | awk -F- '{n += (NF == 2 ? $2 - $1 + 1 : 1)} END {print n}'
}

make_root() {  # index port
  local root; root="$(mktemp -d /tmp/bench-procs-XXXXXX)"
  if [ "$1" = 1 ]; then
    mkdir -p "$root/config/toml" "$root/config/i18n"
    echo '{}' > "$root/config/i18n/zh-cn.json"
    if [ "$ENGINE" = postgres ]; then
      printf '[main]\ntype = "PostgreSQL"\nhostname = "%s"\nport = "%s"\nusername = "%s"\ndatabase = "%s"\npassword = "%s"\nprefix = "quen_"\n' \
        "$TEST_PG_HOST" "$TEST_PG_PORT" "$TEST_PG_USER" "$TEST_PG_DB" "$TEST_PG_PASSWORD" > "$root/config/toml/database.toml"
    else
      printf '[main]\ntype = "MySQL"\nhostname = "%s"\nport = "%s"\nusername = "%s"\ndatabase = "%s"\npassword = "%s"\nprefix = "quen_"\n' \
        "$TEST_MYSQL_HOST" "$TEST_MYSQL_PORT" "$TEST_MYSQL_USER" "$TEST_MYSQL_DB" "$TEST_MYSQL_PASSWORD" > "$root/config/toml/database.toml"
    fi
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
# and then an edit of an article by a signed-in manager. Each thread counts the cached reads it
# asks for and the answers taken from the cache; done() prints the sums of all threads.
mix() {  # token
  cat <<LUA
local n = 0
asked, hits = 0, 0
local threads = {}
setup = function(thread) table.insert(threads, thread) end
request = function()
  n = n + 1
  if n % $WRITE_EVERY == 0 then
    local body = '{"id":' .. (n % $SIZE + 1) .. ',"title":"Article edited ' .. n .. '"}'
    return wrk.format("PUT", "/api/article/update", {["Authorization"] = "$1", ["Content-Type"] = "application/json"}, body)
  end
  local k = n % 4
  if k == 0 then asked = asked + 1; return wrk.format("GET", "/api/article/find?cache=true&page=" .. (n % 20 + 1)) end
  if k == 1 then return wrk.format("GET", "/api/article/find?page=" .. (n % 20 + 1)) end
  if k == 2 then asked = asked + 1; return wrk.format("GET", "/api/article/take?cache=true&id=" .. (n % $SIZE + 1)) end
  return wrk.format("GET", "/api/article/take?id=" .. (n % $SIZE + 1))
end
response = function(status, headers, body)
  if string.find(body, "来自缓存", 1, true) then hits = hits + 1 end
end
done = function(summary, latency, requests)
  local a, h = 0, 0
  for _, t in ipairs(threads) do a = a + t:get("asked"); h = h + t:get("hits") end
  io.write("cached reads: " .. h .. " " .. a .. "\n")
end
LUA
}

# One wrk run on a port: "<req/s> <p99> <requests> <cache hits> <cached reads asked> <wrk ticks>".
# wrk's CPU is the children time of this shell once it waited for wrk (read without a fork).
measure() {  # port script
  local st before after text
  text="$(mktemp /tmp/bench-procs-wrk-XXXXXX)"
  read -r -a st < "/proc/$BASHPID/stat"; before=$(( st[15] + st[16] ))
  taskset -c "$WRK_CORES" wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency -s "$2" "http://127.0.0.1:$1" > "$text"
  read -r -a st < "/proc/$BASHPID/stat"; after=$(( st[15] + st[16] ))
  awk -v cpu=$(( after - before )) '/Requests\/sec/ {r = $2} /^ +99%/ {p = $2} / requests in / {n = $1}
    /^cached reads:/ {h = $3; a = $4} END {print r " " p " " n " " h " " a " " cpu}' "$text"
  rm -f "$text"
}

# What a run cost and where it stood. The database counters were read before the run ($1 $2)
# and are read again once the servers are idle; CPU0 and CPU1 hold the ticks of the processes
# in SERVED, the database server and Redis at the start and the end of the run.
report() {  # statements0 rows0 requests hits asked wrk_ticks wall
  local s0=$1 r0=$2 requests=$3 hits=$4 asked=$5 wrk_ticks=$6 wall=$7 s1 r1 i line="  cores used:"
  sleep "$SETTLE"
  read -r s1 r1 <<< "$(counters)"
  awk -v s=$(( s1 - s0 - OWN_S )) -v r=$(( r1 - r0 - OWN_R )) -v n="$requests" -v e="$ENGINE" \
      -v sc="$STATEMENTS_COUNTER" -v rc="$ROWS_COUNTER" 'BEGIN {
    if (n > 0) printf "  database (%s): %.2f statements and %.1f rows read per request (%s +%d, %s +%d, %d requests)\n", e, s / n, r / n, sc, s, rc, r, n }'
  awk -v h="$hits" -v a="$asked" 'BEGIN {
    if (a > 0) printf "  response cache: %d of %d cached reads answered from the cache (%.1f%%)\n", h, a, 100 * h / a }'
  cores() { awk -v t="$1" -v w="$wall" -v k="$TICKS" 'BEGIN {printf "%.2f", t / k / w}'; }
  local n=${#SERVED[@]}
  for ((i = 0; i < n; i++)); do line+=" process $((i + 1)) $(cores $(( CPU1[i] - CPU0[i] ))),"; done
  local db_used redis_used wrk_used
  db_used="$(cores $(( CPU1[n] - CPU0[n] )))" redis_used="$(cores $(( CPU1[n + 1] - CPU0[n + 1] )))"
  wrk_used="$(cores "$wrk_ticks")"
  echo "$line database $db_used, Redis $redis_used, wrk $wrk_used"
  awk -v u="$wrk_used" -v c="$(core_count "$WRK_CORES")" 'BEGIN {
    if (u >= 0.9 * c) printf "  warning: wrk used %.2f of its %d cores: the figure measures the load generator, not the server\n", u, c }'
  awk -v u="$db_used" -v r="$redis_used" -v c="$(core_count "$DB_CORES")" 'BEGIN {
    if (u + r >= 0.9 * c) printf "  warning: the database and Redis used %.2f of their %d cores: the figure measures the database, not the server\n", u + r, c }'
}

# The CPU ticks of the served processes, the database server and Redis, in that order.
cpu_now() { for p in "${SERVED[@]}" "$db_pid" "$redis_pid"; do printf '%s ' "$(ticks "$p")"; done; }
now() { date +%s.%N; }

if [ "$ENGINE" = postgres ]; then
  run_sql -c 'DROP SCHEMA IF EXISTS "'"$TEST_PG_USER"'" CASCADE; DROP SCHEMA public CASCADE; CREATE SCHEMA public;' 2>/dev/null
fi
r1="$(make_root 1 "$BASE_PORT")"; ROOTS=("$r1")
start "$r1" "$CORES_1" "$BASE_PORT"
if [ "$ENGINE" = postgres ]; then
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
else
  # the same rows; seq_1_to_N is MariaDB's sequence engine
  run_sql > /dev/null <<SQL
INSERT INTO quen_users (id, account, password, status, sign_in_time, create_time, update_time, delete_time)
  VALUES (1, 'manager', '\$2a\$04\$bench-manager', 'normal', 1700000000, 1700000000, 1700000000, 0);
INSERT INTO quen_article (title, abstract, content, covers, top, visit, status, serial, visible, config, uid,
                          remark, json, text, create_time, update_time, last_update, delete_time)
  SELECT CONCAT('Article ', seq), CONCAT('About article ', seq), REPEAT('<p>body text</p>', 120), '[]', 0, seq % 50,
         'release', seq % 7, 'everyone', '{"comment":{"allow":"yes","show":"yes"},"editor":"rich-text","password":""}',
         1, '', 'null', '', 1700000000 + seq, 1700000000 + seq, 0, 0 FROM seq_1_to_$SIZE;
ANALYZE TABLE quen_article;
SQL
fi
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
sleep "$SETTLE"
# what one counter read of the bench costs the counters, taken off each run
read -r s0 r0 <<< "$(counters)"
sleep 1
read -r s1 r1c <<< "$(counters)"
OWN_S=$(( s1 - s0 )) OWN_R=$(( r1c - r0 ))

echo "engine $ENGINE; three processes (cores $CORES_1 / $CORES_2 / $CORES_3), wrk on $WRK_CORES, database and Redis on $DB_CORES, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "  (the bench's own counter read, $OWN_S statements and $OWN_R rows, is taken off each run)"
out="$(mktemp -d /tmp/bench-procs-out-XXXXXX)"; ROOTS+=("$out")
SERVED=("${PIDS[@]}")
read -r -a CPU0 <<< "$(cpu_now)"; t0="$(now)"
loads=()
for i in 0 1 2; do measure $((BASE_PORT + i)) "$script" > "$out/$i" & loads+=($!); done
wait "${loads[@]}"
t1="$(now)"; read -r -a CPU1 <<< "$(cpu_now)"
total=0 requests=0 hits=0 asked=0 wrk_ticks=0
for i in 0 1 2; do
  read -r rps p99 n h a w < "$out/$i"
  echo "  process $((i + 1)): $rps req/s, p99 $p99"
  total="$(awk -v a="$total" -v b="$rps" 'BEGIN {print a + b}')"
  requests=$(( requests + n )) hits=$(( hits + h )) asked=$(( asked + a )) wrk_ticks=$(( wrk_ticks + w ))
done
echo "  together: $total req/s"
report "$s1" "$r1c" "$requests" "$hits" "$asked" "$wrk_ticks" "$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')"

# one process alone on the first one's cores
kill "${PIDS[1]}" "${PIDS[2]}"; wait "${PIDS[1]}" "${PIDS[2]}" 2>/dev/null || true
SERVED=("${PIDS[0]}")
sleep "$SETTLE"
read -r s0 r0 <<< "$(counters)"
read -r -a CPU0 <<< "$(cpu_now)"; t0="$(now)"
read -r one one_p99 n h a w <<< "$(measure "$BASE_PORT" "$script")"
t1="$(now)"; read -r -a CPU1 <<< "$(cpu_now)"
echo "one process (cores $CORES_1): $one req/s, p99 $one_p99"
report "$s0" "$r0" "$n" "$h" "$a" "$w" "$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')"
awk -v t="$total" -v o="$one" 'BEGIN {if (o > 0) printf "three against one: %.2f times\n", t / o}'
