#!/usr/bin/env bash
# The /api/ chain of the running binary (installed, SQLite, fresh root) against the bare Beast
# server in the same run, ROUNDS times: /api/test anonymous and /api/test/request signed in, over
# HTTP/1.1 (wrk) and cleartext HTTP/2 (h2load, prior knowledge, against the bare server's h2c),
# and on h2c also the CPU time each takes per request;
# and a list read answered from the response cache (anonymous /api/config/find?cache=true,
# HTTP/1.1). Prints req/s, the 99th percentile of wrk and the resident size of each server after
# its turns. The servers run on SERVER_CPUS and the load generators on CLIENT_CPUS (taskset),
# so that the two never share a core; SERVER names another server binary to measure. Run by hand after
# `cmake --build build/release --target server bench_bare_server bench_api_token`.
set -euo pipefail
BUILD="$(cd "${1:-build/release}" && pwd)"
CONNS="${CONNS:-64}" THREADS="${THREADS:-3}" DURATION="${DURATION:-10s}" ROUNDS="${ROUNDS:-3}"
STREAMS="${STREAMS:-10}"
SERVER_CPUS="${SERVER_CPUS:-2-4}" CLIENT_CPUS="${CLIENT_CPUS:-5-7}"
API_PORT="${API_PORT:-2110}" BARE_PORT="${BARE_PORT:-2111}"
ROOT="$(mktemp -d /tmp/api-bench-XXXXXX)"
trap 'kill $API_PID $BARE_PID 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$ROOT"' EXIT

mkdir -p "$ROOT/config/toml" "$ROOT/config/i18n"
printf '[app]\nport = %s\ndebug = false\ntoken_name = "QUEN_LOGIN_TOKEN"\n' "$API_PORT" > "$ROOT/config/toml/app.toml"
printf '[main]\ntype = "SQLite"\nhostname = ""\nport = ""\nusername = ""\ndatabase = "quen"\npassword = ""\nprefix = "quen_"\n' \
  > "$ROOT/config/toml/database.toml"
echo '{}' > "$ROOT/config/i18n/zh-cn.json"
(cd "$ROOT" && exec taskset -c "$SERVER_CPUS" "${SERVER:-$BUILD/server}" > stdout.txt 2> stderr.txt) & API_PID=$!
taskset -c "$SERVER_CPUS" "$BUILD/bench_bare_server" "$BARE_PORT" & BARE_PID=$!
# installed once the rules are stored: the open route answers 200
for _ in $(seq 300); do
  curl -s "http://127.0.0.1:$API_PORT/api/test" | grep -q '"code":200' && break
  sleep 0.2
done
TOKEN="$("$BUILD/bench_api_token" "$ROOT")"
curl -s -H "Authorization: $TOKEN" "http://127.0.0.1:$API_PORT/api/test/request" | grep -q '"code":200' \
  || { echo "the signed-in request is refused" >&2; exit 1; }

FIND="http://127.0.0.1:$API_PORT/api/config/find?cache=true"
curl -s "$FIND" > /dev/null
curl -s "$FIND" | grep -q '来自缓存' || { echo "the list read is not answered from the cache" >&2; exit 1; }

echo "servers on cores $SERVER_CPUS, wrk/h2load ($THREADS threads, $CONNS connections) on cores $CLIENT_CPUS;" \
  "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
# "<req/s> <p99>"
wrk_rate() {
  taskset -c "$CLIENT_CPUS" wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency "$@" |
    awk '/Requests\/sec/ {r=$2} /^ +99%/ {p=$2} END {print r, p}'
}
# timed, after a second of warm-up: a fixed count of requests ends within a fraction of a second
# against the bare server, and its rate is then mostly the noise of starting and stopping
h2_rate() {
  taskset -c "$CLIENT_CPUS" h2load -t"$THREADS" -c"$CONNS" -m"$STREAMS" -D "${DURATION%s}" --warm-up-time=1 "$@" |
    awk '/^finished in/ {print $4}'
}
# "<µs of CPU per request>": the server's own CPU time (user and system, from /proc) over H2_N
# requests. The host's noise moves the rates of one run far more than it moves this figure.
H2_N="${H2_N:-1000000}"
h2_cpu() {
  local pid="$1"; shift
  local a b
  a=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  taskset -c "$CLIENT_CPUS" h2load -t"$THREADS" -c"$CONNS" -m"$STREAMS" -n "$H2_N" "$@" > /dev/null
  b=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  awk -v a="$a" -v b="$b" -v n="$H2_N" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f", (b - a) * 1e6 / hz / n}'
}
pct() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a/b}'; }
rss() { awk '/^VmRSS/ {printf "%d MB", $2/1024}' "/proc/$1/status"; }
# PROFILE=FILE: a call-graph profile of the server under load of PROFILE_PATH (/api/test), then
# nothing else
if [ -n "${PROFILE:-}" ]; then
  perf record -g -o "$PROFILE" -p "$API_PID" -- sleep 6 > /dev/null 2>&1 &
  PERF_PID=$!
  taskset -c "$CLIENT_CPUS" wrk -t"$THREADS" -c"$CONNS" -d7s "http://127.0.0.1:$API_PORT${PROFILE_PATH:-/api/test}" > /dev/null
  wait "$PERF_PID"
  exit 0
fi
for i in $(seq "$ROUNDS"); do
  read -r bare bare_p <<<"$(wrk_rate "http://127.0.0.1:$BARE_PORT/ping")"
  read -r anon anon_p <<<"$(wrk_rate "http://127.0.0.1:$API_PORT/api/test")"
  read -r signed signed_p <<<"$(wrk_rate -H "Authorization: $TOKEN" "http://127.0.0.1:$API_PORT/api/test/request")"
  read -r cached cached_p <<<"$(wrk_rate "$FIND")"
  echo "round $i http/1.1: bare $bare req/s p99 $bare_p | /api/test $anon req/s ($(pct "$anon" "$bare")) p99 $anon_p" \
    "| signed /api/test/request $signed req/s ($(pct "$signed" "$bare")) p99 $signed_p | cached find $cached req/s p99 $cached_p"
  bare2=$(h2_rate "http://127.0.0.1:$BARE_PORT/ping")
  anon2=$(h2_rate "http://127.0.0.1:$API_PORT/api/test")
  signed2=$(h2_rate -H "Authorization: $TOKEN" "http://127.0.0.1:$API_PORT/api/test/request")
  echo "round $i h2c:      bare $bare2 req/s | /api/test $anon2 req/s ($(pct "$anon2" "$bare2"))" \
    "| signed /api/test/request $signed2 req/s ($(pct "$signed2" "$bare2"))"
  bare_cpu=$(h2_cpu "$BARE_PID" "http://127.0.0.1:$BARE_PORT/ping")
  anon_cpu=$(h2_cpu "$API_PID" "http://127.0.0.1:$API_PORT/api/test")
  echo "round $i h2c CPU:  bare $bare_cpu µs/req | /api/test $anon_cpu µs/req (bare's share $(pct "$bare_cpu" "$anon_cpu"))"
done
echo "resident: server $(rss $API_PID), bare $(rss $BARE_PID)"
