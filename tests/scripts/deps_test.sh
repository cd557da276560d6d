#!/usr/bin/env bash
# The install sets: what `make run` installs (deps.sh with no set) holds no package of the tests,
# benchmarks or test servers; the test set holds every one of them and the whole run set.
set -euo pipefail
DEPS="$1"
run="$(bash "$DEPS" --list)"
test_set="$(bash "$DEPS" --list test)"
[ -n "$run" ] || { echo "FAIL: an empty run set"; exit 1; }
for p in clang-16 libclang-rt-16-dev libgtest-dev libgmock-dev libbenchmark-dev wrk nghttp2-client \
         mariadb-server mariadb-client postgresql redis-server python3; do
  if grep -qx "$p" <<<"$run"; then echo "FAIL: the run set holds $p"; exit 1; fi
  grep -qx "$p" <<<"$test_set" || { echo "FAIL: the test set lacks $p"; exit 1; }
done
while read -r p; do
  grep -qx "$p" <<<"$test_set" || { echo "FAIL: the test set lacks $p of the run set"; exit 1; }
done <<<"$run"
if bash "$DEPS" --list other >/dev/null 2>&1; then echo "FAIL: an unknown set was accepted"; exit 1; fi
echo "deps sets: all cases passed"
