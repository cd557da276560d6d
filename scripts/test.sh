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
