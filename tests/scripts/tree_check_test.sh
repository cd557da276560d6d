#!/usr/bin/env bash
# The tracked-file check on a scratch repository: a clean tree passes; a tracked core dump, a
# numbered one and a file over 1 MiB each fail it; an untracked core does not count.
set -euo pipefail
CHECK="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
cd "$dir"
git init -q .
mkdir -p src/core
echo 'int x;' > src/core/app.cpp
git add src/core/app.cpp

expect() {  # expect <0|1> <what>
  local rc=0
  bash "$CHECK" "$dir" 2>/dev/null || rc=$?
  if [ "$rc" -ne "$1" ]; then echo "FAIL: $2 (exit $rc)"; exit 1; fi
}

expect 0 "a clean tree"
head -c 10 /dev/zero > core
expect 0 "an untracked core"
git add core; expect 1 "a tracked core"; git rm -q --cached core
head -c 10 /dev/zero > core.1234; git add core.1234; expect 1 "a tracked numbered core"; git rm -q --cached core.1234
head -c $((1024 * 1024 + 1)) /dev/zero > big.bin; git add big.bin; expect 1 "a file over 1 MiB"; git rm -q --cached big.bin
head -c $((1024 * 1024)) /dev/zero > edge.bin; git add edge.bin; expect 0 "a file of exactly 1 MiB"
echo "tree check: all cases passed"
