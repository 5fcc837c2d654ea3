# The two everyday commands: `make run` and `make test`. Both install what is missing.
BUILD_DIR   ?= build
JOBS        ?= $(shell nproc 2>/dev/null || echo 2)
ARGS        ?=
CMAKE_FLAGS ?=

.PHONY: run test test-asan test-tsan build release bench fuzz package bootstrap clean

bootstrap:
	@scripts/bootstrap
	@scripts/web-deps

release: bootstrap
	@cmake -S . -B $(BUILD_DIR)/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTEVKE_BUILD_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR)/release -j $(JOBS)

run: release
	$(BUILD_DIR)/release/bin/tevke $(ARGS)

build: bootstrap
	@cmake -S . -B $(BUILD_DIR)/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR)/test -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR)/test --output-on-failure -j $(JOBS)

# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: bootstrap
	@cmake -S . -B $(BUILD_DIR)/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTEVKE_SANITIZE=address,undefined -DTEVKE_BUILD_DESKTOP=OFF -DTEVKE_BUILD_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR)/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 ctest --test-dir $(BUILD_DIR)/asan --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR)

# Benchmarks against real peers on loopback, with a table of same-run ratios (see
# bench/README.md). BENCH_QUICK=1 gives a smoke run of a few minutes.
bench:
	BENCH_BUILD_DIR=$(abspath $(BUILD_DIR))/bench bench/run

# The Linux package (.deb): both programs, the `web` folder, a desktop entry and an icon,
# built from the release tree (desktop/packaging.cmake). Install with
# `apt install ./build/release/tevke_*.deb`.
package: release
	@cd $(BUILD_DIR)/release && cpack -G DEB
