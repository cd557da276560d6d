#!/usr/bin/env bash
# `make test`: installs what is missing, builds the sanitized tree, runs the suite, then the fuzz
# targets; prints at its end how long each stage took (also when one fails), so that a rise in
# build or test time shows in every CI log.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS="${JOBS:-$(nproc)}"

stages=()
began=$(date +%s)
report() {
  local rc=$?
  echo "make test: time per stage"
  local s
  for s in "${stages[@]}"; do echo "  $s"; done
  echo "  total: $(( $(date +%s) - began )) s"
  exit "$rc"
}
trap report EXIT

stage() {  # stage <name> <command...>
  local name=$1 t0 rc=0
  shift
  t0=$(date +%s)
  "$@" || rc=$?
  stages+=("$name: $(( $(date +%s) - t0 )) s")
  return "$rc"
}

stage "tracked files" bash scripts/tree_check.sh
stage "dependencies" bash scripts/deps.sh test
stage "sanitized build (suite and fuzz targets)" make --no-print-directory asan JOBS="$JOBS"
stage "tests" bash scripts/test.sh build/asan
stage "fuzz runs" bash scripts/fuzz.sh build/asan
