#!/usr/bin/env bash
# Runs each fuzz target of the build in $1 for FUZZ_SECONDS on its seed inputs, as many at once as
# there are cores. New inputs go to a scratch folder (the seeds in the tree stay as they are); a
# finding fails the run and is kept in the scratch folder for a regression case.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build/asan}"
FUZZ_SECONDS="${FUZZ_SECONDS:-15}"
PARALLEL="${FUZZ_PARALLEL:-$(nproc)}"
SCRATCH="$(mktemp -d /tmp/fuzz-smoke-XXXXXX)"

run_one() {  # run_one <binary>: leaves the target's exit status in <scratch>/<name>.rc
  local bin=$1 name=${1##*/fuzz_} rc=0
  mkdir -p "$SCRATCH/$name"
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" "$bin" -max_total_time="$FUZZ_SECONDS" -timeout=20 \
    -rss_limit_mb=4096 -print_final_stats=0 -artifact_prefix="$SCRATCH/$name/" \
    "$SCRATCH/$name" "tests/fuzz/corpus/$name" >"$SCRATCH/$name.log" 2>&1 || rc=$?
  echo "$rc" >"$SCRATCH/$name.rc"
}

names=()
for bin in "$BUILD"/fuzz_*; do
  [ -x "$bin" ] || continue
  while [ "$(jobs -rp | wc -l)" -ge "$PARALLEL" ]; do wait -n || true; done
  echo "fuzz: ${bin##*/fuzz_} for ${FUZZ_SECONDS}s"
  run_one "$bin" &
  names+=("${bin##*/fuzz_}")
done
wait
if [ "${#names[@]}" -eq 0 ]; then
  echo "fuzz: no fuzz target in $BUILD"
  exit 1
fi

failed=0
for name in "${names[@]}"; do
  if [ "$(cat "$SCRATCH/$name.rc" 2>/dev/null || echo missing)" != 0 ]; then
    echo "fuzz: $name found a fault, see $SCRATCH/$name.log"
    tail -n 40 "$SCRATCH/$name.log"
    failed=1
  fi
done
[ "$failed" -eq 0 ] && rm -rf "$SCRATCH"
exit "$failed"
