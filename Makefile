# Two entry points for people: `make run` and `make test`. Everything else is a step of those.
ROOT ?= $(CURDIR)
JOBS ?= $(shell nproc)
GEN := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: deps release asan run test bench clean

deps:
	@bash scripts/deps.sh

release: deps
	@test -f build/release/CMakeCache.txt || cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release --target server -j $(JOBS)

asan: deps
	@test -f build/asan/CMakeCache.txt || cmake -S . -B build/asan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
	cmake --build build/asan -j $(JOBS)

# Starts the server on the embedded defaults (SQLite, file cache) in ROOT.
# A root without database settings gets an SQLite database named "quen".
run: release
	@mkdir -p "$(ROOT)/config/toml"
	@# the message texts ship with the program; another root gets a copy of them
	@test -d "$(ROOT)/config/i18n" || cp -r "$(CURDIR)/config/i18n" "$(ROOT)/config/i18n"
	@test -f "$(ROOT)/config/toml/database.toml" || printf '%s\n' '[main]' 'type = "SQLite"' \
	  'hostname = ""' 'port = ""' 'username = ""' 'database = "quen"' 'password = ""' \
	  'prefix = "quen_"' > "$(ROOT)/config/toml/database.toml"
	cd "$(ROOT)" && exec "$(CURDIR)/build/release/server"

# Builds with sanitizers, starts the test servers on loopback, runs every test.
test: asan
	bash scripts/test.sh build/asan

bench: release
	cmake --build build/release -j $(JOBS) --target $$(cmake --build build/release --target help | sed -n 's/^\(bench_[a-z0-9_]*\):.*/\1/p' | tr '\n' ' ')

clean:
	rm -rf build
