#!/usr/bin/env bash
# A program upgrade under load: wrk (64 connections, 20 s, --timeout 10s) on /api/test of a
# client binary while, at 5 s, a manager upgrades its program from a version service on
# loopback (a second binary with the serve flag, its catalogue naming a signed tar of the same
# binary). Prints wrk's report (socket errors, non-2xx, the longest latency: the hand-over gap),
# whether the same pid serves the new image, and req/s in 5 s runs before and after.
# Targets: 0 socket errors, 0 non-2xx, the same pid, longest latency under 2 s.
# Run by hand after `cmake --build build/release --target server bench_api_token`.
set -euo pipefail
BUILD="$(cd "${1:-build/release}" && pwd)"
SERVER_CPUS="${SERVER_CPUS:-2-4}" CLIENT_CPUS="${CLIENT_CPUS:-5-7}"
SVC_PORT="${SVC_PORT:-24130}" APP_PORT="${APP_PORT:-24131}"
WORK="$(mktemp -d /tmp/restart-bench-XXXXXX)"
SVC="$WORK/service" APP="$WORK/client"
trap 'kill $SVC_PID $APP_PID 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$WORK"' EXIT

for p in "$SVC_PORT" "$APP_PORT"; do
  if curl -s -o /dev/null "http://127.0.0.1:$p/"; then
    echo "port $p is taken: set SVC_PORT and APP_PORT" >&2
    exit 1
  fi
done

site() {  # root, port, database sections
  mkdir -p "$1/config/toml" "$1/config/i18n" "$1/public"
  printf '[app]\nport = %s\ndebug = false\ntoken_name = "QUEN_LOGIN_TOKEN"\n' "$2" > "$1/config/toml/app.toml"
  printf '%b' "$3" > "$1/config/toml/database.toml"
  echo '{}' > "$1/config/i18n/zh-cn.json"
}
wait_up() {
  for _ in $(seq 300); do
    curl -s "http://127.0.0.1:$1/api/test" | grep -q '"code":200' && return 0
    sleep 0.2
  done
  echo "server on port $1 did not come up" >&2
  exit 1
}
MAIN='[main]\ntype = "SQLite"\nhostname = ""\nport = ""\nusername = ""\ndatabase = "quen"\npassword = ""\nprefix = "quen_"\n'
EXTRA='[extra]\ntype = "SQLite"\nhostname = ""\nport = ""\nusername = ""\ndatabase = "quen_extra"\npassword = ""\nprefix = "quen_"\n'

# the signing key and the signed program archive in the service's public/pkg
openssl genpkey -algorithm ed25519 -out "$WORK/key.pem" 2>/dev/null
KEY="$(openssl pkey -in "$WORK/key.pem" -pubout -outform DER | tail -c 32 | base64 -w0)"
mkdir -p "$WORK/pkg" "$SVC/public/pkg"
cp "$BUILD/server" "$WORK/pkg/quen"
tar -cf "$SVC/public/pkg/system.tar" -C "$WORK/pkg" quen
openssl pkeyutl -sign -inkey "$WORK/key.pem" -rawin -in "$SVC/public/pkg/system.tar" -out "$SVC/public/pkg/system.tar.sig"

site "$SVC" "$SVC_PORT" "$MAIN\n$EXTRA"
echo "QUEN_IS_SERVE=true" > "$SVC/.env"
(cd "$SVC" && exec taskset -c "$SERVER_CPUS" "$BUILD/server" > stdout.txt 2> stderr.txt) & SVC_PID=$!
wait_up "$SVC_PORT"
for _ in $(seq 100); do
  sqlite3 "$SVC/config/core/sqlite/quen_extra.db" "SELECT 1 FROM quen_temp_version LIMIT 1" >/dev/null 2>&1 && break
  sleep 0.2
done
sqlite3 "$SVC/config/core/sqlite/quen_extra.db" \
  "INSERT INTO quen_temp_version (bind_id, bind_type, number, libs, lib_way, url) VALUES
   (0, 'system', '5.0.1', '', 'gte', 'http://127.0.0.1:$SVC_PORT/pkg/system.tar');"

# the client runs a copy of the program in its root; the bench user joins the managers
site "$APP" "$APP_PORT" "$MAIN"
cp "$BUILD/server" "$APP/quen"
printf 'QUEN_URI=127.0.0.1:%s\nQUEN_UPGRADE_KEY=%s\nQUEN_UPGRADE_HTTP=true\n' "$SVC_PORT" "$KEY" > "$APP/.env"
(cd "$APP" && exec taskset -c "$SERVER_CPUS" "$APP/quen" > stdout.txt 2> stderr.txt) & APP_PID=$!
wait_up "$APP_PORT"
TOKEN="$("$BUILD/bench_api_token" "$APP")"
sqlite3 "$APP/config/core/sqlite/quen.db" "UPDATE quen_auth_group SET uids = uids || '900|' WHERE uids LIKE '%|1|%'"
rm -rf "$APP/runtime/cache/"*

URL="http://127.0.0.1:$APP_PORT/api/test"
load() { taskset -c "$CLIENT_CPUS" wrk -t3 -c64 -d"$1" --timeout 10s "$URL"; }
echo "== before (5 s)"; load 5s | grep -E "Requests/sec|Socket errors|Non-2xx" || true
echo "== upgrade at 5 s of 20 s"
(sleep 5; curl -s -X POST -H "Authorization: $TOKEN" -H 'Content-Type: application/json' \
   -d '{"scene":"system"}' "http://127.0.0.1:$APP_PORT/api/device/upgrade"; echo) & UPGRADE_PID=$!
load 20s
wait "$UPGRADE_PID"
echo "== after (5 s)"; load 5s | grep -E "Requests/sec|Socket errors|Non-2xx" || true
echo "== pid $APP_PID alive: $(kill -0 "$APP_PID" 2>/dev/null && echo yes || echo no)," \
     "exe: $(readlink "/proc/$APP_PID/exe")," \
     "banners: $(grep -c '端口' "$APP/stdout.txt" 2>/dev/null || echo '?')"
