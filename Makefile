# Thin wrapper around CMake. `make run` and `make test` install what is missing first.
BUILD ?= build
SCRATCH ?= $(CURDIR)/.scratch
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu)

.PHONY: deps build test run bench sanitize tsan soak fuzz clean screenshots

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# playwright-core for the browser tests, exactly as tests/browser/package-lock.json pins it.
BROWSER_DEPS := tests/browser/node_modules/.package-lock.json
$(BROWSER_DEPS): tests/browser/package.json tests/browser/package-lock.json
	cd tests/browser && npm ci --no-audit --no-fund
	@touch $@

test: build $(BROWSER_DEPS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# PNGs of every screen at 1280x800 and 390x844 in $(SHOTS) (ignored by git), taken from the
# program on scratch paths. It listens on the service's port, so nothing else may hold it.
SHOTS ?= $(CURDIR)/screenshots
screenshots: deps $(BUILD)/build.ninja $(BROWSER_DEPS)
	cmake --build $(BUILD) -j $(JOBS) --target tarnvell
	TARNVELL_BINARY=$(CURDIR)/$(BUILD)/tarnvell node tests/browser/screenshots.js $(SHOTS)

# The service in the foreground on scratch paths: its own data directory, and a copy of the
# system's hosts file, so that nothing of this computer is touched.
run: build
	@mkdir -p $(SCRATCH)/data
	@[ -f $(SCRATCH)/hosts ] || cp /etc/hosts $(SCRATCH)/hosts
	TARNVELL_DATA=$(SCRATCH)/data TARNVELL_HOSTS=$(SCRATCH)/hosts $(BUILD)/tarnvell run

# Tests built with AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS) --timeout 600

# The concurrency tests and the server's (its event loop beside the threads of slow requests)
# under ThreadSanitizer.
tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread
	cmake --build build-tsan -j $(JOBS) --target engine_concurrency_test api_concurrency_test api_server_test
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) --timeout 600 -R 'Concurrency|ServerTest'

# The crash soak: ROUNDS rounds of start or stop, SIGKILL at a random moment and a restart, on a
# plain hosts file and on a bind-mounted one. Not part of `make test`, which runs five rounds.
ROUNDS ?= 200
soak: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target soak
	$(BUILD)/soak --rounds $(ROUNDS)

# The fuzz targets of tests/fuzz, built with clang and libFuzzer in build-fuzz, each run for
# FUZZ_SECONDS from its seed corpus; prints the executions and crashes of each target.
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/install-deps --fuzz
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTARNVELL_TESTS=OFF -DTARNVELL_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS)
	tests/fuzz/run build-fuzz $(FUZZ_SECONDS)

bench:
	@scripts/install-deps --bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNVELL_TESTS=OFF -DTARNVELL_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	bench/run build-bench

clean:
	rm -rf $(BUILD) build-asan build-tsan build-bench build-fuzz
