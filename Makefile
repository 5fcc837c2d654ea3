# The two everyday commands: `make run` and `make test`. Both install what is missing.
BUILD_DIR   ?= build
JOBS        ?= $(shell nproc 2>/dev/null || echo 2)
ARGS        ?=
CMAKE_FLAGS ?=

.PHONY: run test test-asan test-tsan build release bench fuzz fuzz-smoke package bootstrap clean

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

# The concurrency-relevant tests under ThreadSanitizer: only the programs that exercise
# shared state are built, and ctest runs the tests of theirs that TSAN_FILTER names
# (see fuzz/README.md). Suppressions, for third-party frames only: tests/tsan.supp.
# -Wno-tsan: GCC notes that ThreadSanitizer does not model the fences in asio's headers.
TSAN_PROGRAMS ?= test_concurrency test_pair_hub test_pair_listener test_pair_api test_proxy_streams test_proxy_tls test_server test_upstream_client test_guide
TSAN_FILTER   ?= ^((Concurrency[A-Za-z]*|HubTest|PairHub[A-Za-z]*|ListenerTest|PairListener[A-Za-z]*|PairApi|PairForward|ProxyStreams|ProxyTls|Server)[.]|UpstreamClientTest[.](Cut|ResponsesRead|ClosingReleases|TlsRedirectAndCut)|GuideRoute[.]ConcurrentAsksReadOnce|GuideIndex[.]SharedReadingMatchesOneParser)
test-tsan: bootstrap
	@cmake -S . -B $(BUILD_DIR)/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEVKE_SANITIZE=thread -DCMAKE_CXX_FLAGS=-Wno-tsan -DTEVKE_BUILD_DESKTOP=OFF -DTEVKE_BUILD_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR)/tsan --target $(TSAN_PROGRAMS) -j $(JOBS)
	TSAN_OPTIONS="suppressions=$(abspath tests/tsan.supp) second_deadlock_stack=1" \
	  ctest --test-dir $(BUILD_DIR)/tsan --output-on-failure -j $(JOBS) -R '$(TSAN_FILTER)'

# libFuzzer targets (fuzz/README.md), built with clang, ASan and UBSan in their own tree;
# each runs FUZZ_SECONDS on a copy of its seeds and any crash fails. fuzz-smoke: 10 s each.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
fuzz: bootstrap
	@cmake -S . -B $(BUILD_DIR)/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEVKE_FUZZ=ON -DTEVKE_SANITIZE=address,undefined -DTEVKE_BUILD_TESTS=OFF -DTEVKE_BUILD_DESKTOP=OFF -DTEVKE_BUILD_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR)/fuzz --target fuzz_targets -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run $(BUILD_DIR)/fuzz $(FUZZ_TARGETS)

fuzz-smoke:
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=10
