# Shared by the bench scripts: a fresh root for the release binary, its start and the wrk
# measurement. Source it after setting BUILD; then call bench_root, bench_start.
#   bench_root PORT [DATABASE_TOML]   makes $ROOT with app.toml on PORT (SQLite when no text)
#   bench_start URL PATTERN           starts $BUILD/server in $ROOT, waits until URL answers a
#                                     body holding PATTERN (e.g. '"code":200')
#   bench_sqlite                      prints the SQLite file of the root
#   measure URL                       prints "<req/s> req/s, p99 <latency>"
# With SERVER_CPUS and CLIENT_CPUS set, the server and wrk run on those cores (taskset).
CONNS="${CONNS:-64}" THREADS="${THREADS:-4}" DURATION="${DURATION:-10s}" ROUNDS="${ROUNDS:-3}"
API_PID=""
BENCH_SQLITE_TOML='[main]
type = "SQLite"
hostname = ""
port = ""
username = ""
database = "quen"
password = ""
prefix = "quen_"'

bench_cleanup() {
  if [ -n "$API_PID" ]; then kill "$API_PID" 2>/dev/null || true; wait "$API_PID" 2>/dev/null || true; fi
  API_PID=""
  if [ -n "${ROOT:-}" ]; then rm -rf "$ROOT"; fi
}
trap bench_cleanup EXIT

bench_root() {
  ROOT="$(mktemp -d /tmp/bench-root-XXXXXX)"
  mkdir -p "$ROOT/config/toml" "$ROOT/config/i18n"
  printf '[app]\nport = %s\ndebug = false\ntoken_name = "QUEN_LOGIN_TOKEN"\n' "$1" > "$ROOT/config/toml/app.toml"
  printf '%s\n' "${2:-$BENCH_SQLITE_TOML}" > "$ROOT/config/toml/database.toml"
  echo '{}' > "$ROOT/config/i18n/zh-cn.json"
}

bench_start() {
  (cd "$ROOT" && exec ${SERVER_CPUS:+taskset -c "$SERVER_CPUS"} "$BUILD/server" > stdout.txt 2> stderr.txt) & API_PID=$!
  for _ in $(seq 300); do
    curl -s "$1" | grep -q "$2" && return 0
    sleep 0.2
  done
  echo "the server did not answer $1; its log:" >&2
  tail -20 "$ROOT/stderr.txt" >&2
  return 1
}

bench_sqlite() {
  local db
  db="$(find "$ROOT" -name 'quen*.db' | head -1)"
  [ -n "$db" ] || { echo "no SQLite file under $ROOT" >&2; return 1; }
  echo "$db"
}

measure() {
  ${CLIENT_CPUS:+taskset -c "$CLIENT_CPUS"} wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency "$1" |
    awk '/Requests\/sec/ {r=$2} /^ +99%/ {p=$2} END {print r " req/s, p99 " p}'
}
