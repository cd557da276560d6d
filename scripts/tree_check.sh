#!/usr/bin/env bash
# Fails when the repository tracks a core dump or a file over 1 MiB. A core file holds a running
# server's memory (keys, tokens), and one large file makes every clone and submission heavy.
#   scripts/tree_check.sh [repository folder]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
LIMIT=$((1024 * 1024))

bad=0
while IFS= read -r -d '' path; do
  name="${path##*/}"
  if [[ "$name" == core || "$name" =~ ^core\.[0-9]+$ ]]; then
    echo "tree check: $path is a core dump; remove it with git rm" >&2
    bad=1
    continue
  fi
  # a tracked file deleted in the work tree is not there to measure
  [ -f "$path" ] || continue
  size=$(stat -c %s -- "$path")
  if [ "$size" -gt "$LIMIT" ]; then
    echo "tree check: $path is $size bytes, over the limit of $LIMIT" >&2
    bad=1
  fi
done < <(git ls-files -z)
exit "$bad"
