#!/usr/bin/env bash
# Installs the Debian packages of a set. Only missing packages are installed, in one apt-get
# call; safe to run again.
#   deps.sh              what building and running the server needs (make run, make release)
#   deps.sh test         that and what the tests and benchmarks need (make test, asan, tsan, bench)
#   deps.sh --list [test]  prints the packages of a set, one a line, and installs nothing
set -euo pipefail

RUN_PACKAGES=(
  # toolchain
  g++ cmake ninja-build ccache mold pkg-config make git curl ca-certificates
  # event loop, HTTP/1.1, WebSocket, JSON, URLs
  libboost1.81-all-dev libboost-json1.81-dev libboost-url1.81-dev
  # cleartext HTTP/2 and gRPC
  libnghttp2-dev libprotobuf-dev protobuf-compiler libgrpc++-dev protobuf-compiler-grpc
  # database and cache clients
  libsqlite3-dev libpq-dev libmariadb-dev libhiredis-dev
  # formats, crypto, text
  libtomlplusplus-dev libfmt-dev libcurl4-openssl-dev libssl-dev libcrypt-dev libre2-dev
  libarchive-dev libmagic-dev libvips-dev uuid-dev tzdata
  # compressions libarchive does not read itself (tar.br, tar.zz, tar.sz)
  libbrotli-dev zlib1g-dev libsnappy-dev
)

TEST_PACKAGES=(
  # the sanitized build and the fuzz targets: clang with libFuzzer and the sanitizer runtimes
  # (clang 14, Debian's default, cannot compile g++ 12's <source_location>)
  clang-16 libclang-rt-16-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev wrk nghttp2-client
  # test servers (started on loopback by scripts/services.sh, which is python3)
  mariadb-server mariadb-client postgresql redis-server python3
)

list=false
if [ "${1:-}" = "--list" ]; then
  list=true
  shift
fi
case "${1:-run}" in
  run) PACKAGES=("${RUN_PACKAGES[@]}") ;;
  test) PACKAGES=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *)
    echo "usage: deps.sh [--list] [test]" >&2
    exit 2
    ;;
esac

if $list; then
  printf '%s\n' "${PACKAGES[@]}"
  exit 0
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# Database servers must not start on their own here: the tests start their own on loopback.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
