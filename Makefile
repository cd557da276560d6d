# Two entry points for people: `make run` and `make test`. Everything else is a step of those.
ROOT ?= $(CURDIR)
JOBS ?= $(shell nproc)
GEN := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: deps deps-test release asan tsan fuzz run test bench clean

# What building and running the server needs (a production host gets no test package) ...
deps:
	@bash scripts/deps.sh
# ... and that plus the compilers, libraries and servers of the tests and benchmarks.
deps-test:
	@bash scripts/deps.sh test

release: deps
	@test -f build/release/CMakeCache.txt || cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release --target server -j $(JOBS)

# The sanitized build: every library, test program and fuzz target, compiled once with clang,
# AddressSanitizer, UndefinedBehaviorSanitizer and the fuzzers' coverage hooks. Line tables only:
# stack traces keep their files and lines at a fraction of the compile and link time.
ASAN_CC ?= clang-16
ASAN_CXX ?= clang++-16
asan: deps-test
	@# a sanitized build configured before the fuzz targets joined it is configured anew
	@test ! -f build/asan/CMakeCache.txt || grep -q '^FUZZ:BOOL=ON' build/asan/CMakeCache.txt || rm -rf build/asan
	@test -f build/asan/CMakeCache.txt || CC=$(ASAN_CC) CXX=$(ASAN_CXX) cmake -S . -B build/asan $(GEN) \
	  -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DFUZZ=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1"
	cmake --build build/asan -j $(JOBS)

# The engine, core, utility and cache suites under ThreadSanitizer. Reports from inside the
# uninstrumented gRPC and Abseil libraries are named in scripts/tsan.supp.
tsan: deps-test
	@test -f build/tsan/CMakeCache.txt || cmake -S . -B build/tsan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DSANITIZE_THREAD=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
	cmake --build build/tsan -j $(JOBS) --target test_server test_core test_utils test_cache
	TSAN_OPTIONS="suppressions=$(CURDIR)/scripts/tsan.supp second_deadlock_stack=1" bash scripts/test.sh build/tsan

# The fuzz targets (libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer) are part of
# the sanitized build. A longer run by hand:
#   build/asan/fuzz_<name> -max_total_time=3600 <new dir> tests/fuzz/corpus/<name>
fuzz: asan

# Starts the server in ROOT. A root without database settings is a new site: it gets
# install.lock, and the server prints the one request that installs it (the program itself never
# creates the lock). A root that has config/toml/database.toml starts as it is.
run: release
	@mkdir -p "$(ROOT)/config/toml"
	@# the message texts ship with the program; another root gets a copy of them
	@test -d "$(ROOT)/config/i18n" || cp -r "$(CURDIR)/config/i18n" "$(ROOT)/config/i18n"
	@test -f "$(ROOT)/config/toml/database.toml" || touch "$(ROOT)/install.lock"
	cd "$(ROOT)" && exec "$(CURDIR)/build/release/server"

# Builds with sanitizers, starts the test servers on loopback, runs every test, then each fuzz
# target for a short while on its seed inputs; prints the time each stage took.
test:
	@JOBS=$(JOBS) bash scripts/check.sh

bench: deps-test release
	cmake --build build/release -j $(JOBS) --target $$(cmake --build build/release --target help | sed -n 's/^\(bench_[a-z0-9_]*\):.*/\1/p' | tr '\n' ' ')

clean:
	rm -rf build
