#!/usr/bin/env bash
# Runs the whole test suite against the build in $1, with the test servers started on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build/asan}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

if [ -x scripts/services.sh ]; then
  SERVICES_ENV="$(mktemp)"
  trap 'scripts/services.sh stop || true; rm -f "$SERVICES_ENV"' EXIT
  scripts/services.sh start > "$SERVICES_ENV"
  # shellcheck disable=SC1090
  source "$SERVICES_ENV"
fi

ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" --timeout 300

# With FUZZ_BUILD set: each fuzz target runs FUZZ_SECONDS on its seeds (new inputs go to a
# scratch folder, the seeds in the tree stay as they are). A finding fails the run and is kept
# in the scratch folder for a regression case.
if [ -n "${FUZZ_BUILD:-}" ]; then
  FUZZ_SECONDS="${FUZZ_SECONDS:-15}"
  SCRATCH="$(mktemp -d /tmp/fuzz-smoke-XXXXXX)"
  failed=0
  for bin in "$FUZZ_BUILD"/fuzz_*; do
    [ -x "$bin" ] || continue
    name="${bin##*/fuzz_}"
    mkdir -p "$SCRATCH/$name"
    echo "fuzz: $name for ${FUZZ_SECONDS}s"
    if ! ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" "$bin" -max_total_time="$FUZZ_SECONDS" -timeout=20 \
        -rss_limit_mb=4096 -print_final_stats=0 -artifact_prefix="$SCRATCH/$name/" \
        "$SCRATCH/$name" "tests/fuzz/corpus/$name" >"$SCRATCH/$name.log" 2>&1; then
      echo "fuzz: $name found a fault, see $SCRATCH/$name.log"
      tail -n 40 "$SCRATCH/$name.log"
      failed=1
    fi
  done
  [ "$failed" -eq 0 ] && rm -rf "$SCRATCH"
  exit "$failed"
fi
