# Shared by the bench scripts: a fresh root for the release binary, its start and the wrk
# measurement. Source it after setting BUILD; then call bench_root, bench_start.
#   bench_root PORT [DATABASE_TOML]   makes $ROOT with app.toml on PORT (SQLite when no text)
#   bench_start URL PATTERN           starts $BUILD/server in $ROOT, waits until URL answers a
#                                     body holding PATTERN (e.g. '"code":200')
#   bench_sqlite                      prints the SQLite file of the root
#   measure URL                       prints "<req/s> req/s, p99 <latency>"
#   seed_sql SIZE BODY                prints the SQL of SIZE articles by 5 authors with tags and
#                                     groups (BODY: the SQL expression of each article's content)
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
