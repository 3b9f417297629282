# Kelvora: one-command set-up, build, run and test on Debian 12.
BUILD_DIR    ?= build
TSAN_DIR     ?= build-tsan
BUILD_TYPE   ?= RelWithDebInfo
JOBS         ?= $(shell nproc)
XVFB         := xvfb-run -a -s "-screen 0 1920x1080x24 -dpi 96"
# The benchmarks state one-core goals: they run pinned to one CPU (the last
# one; BENCH_CPU=n picks another). The program pins itself once its libraries
# have loaded (KELVORA_BENCH_CPU), not under taskset: the OpenMP runtime counts
# the CPUs when it loads and would throttle every later row with more threads.
# Rows that measure the whole machine leave the pinning themselves: the
# collage save on eight cores, the U2-Net pass at 2 and 8 threads beside ONNX
# Runtime, and start-up (the real program as a child process, on the Xvfb
# display the run provides). The busy rows start processes spinning on half
# the CPUs for their own duration and stop them after; each dies with the
# benchmark, so a failure or Ctrl-C leaves none behind.
BENCH_CPU    ?= $(shell echo $$(( $$(nproc) - 1 )))
BENCH_ARGS   ?= --benchmark_min_time=0.2

.PHONY: all deps configure build run test test-stress tsan bench bench-all-cores bench-build clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DKELVORA_PACKAGED=OFF >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@./$(BUILD_DIR)/kelvora

# Every test; GUI tests need a display, so the whole run sits under its own Xvfb.
test: build tsan
	@cd $(BUILD_DIR) && $(XVFB) ctest --output-on-failure -j $(JOBS) --timeout 600
	@cd $(TSAN_DIR) && $(XVFB) ctest --output-on-failure -j $(JOBS) --timeout 900

# Both suites again and again, in random order, beside spinning processes
# (scripts/stress-tests.sh; STRESS_RUNS, STRESS_SPINNERS). Too long for CI.
test-stress: deps
	@JOBS=$(JOBS) BUILD_DIR=$(BUILD_DIR) TSAN_DIR=$(TSAN_DIR) bash scripts/stress-tests.sh

# Thread-sharing code again under ThreadSanitizer (only the targets labelled tsan).
tsan: deps
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVORA_TSAN=ON >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS) --target kelvora_tsan_tests

bench: bench-build
	@KELVORA_BENCH_CPU=$(BENCH_CPU) $(XVFB) ./build-bench/bench/kelvora_bench $(BENCH_ARGS)

# The same benchmarks with every pool at its normal size, labelled as such.
bench-all-cores: bench-build
	@KELVORA_BENCH_ALL_CORES=1 $(XVFB) ./build-bench/bench/kelvora_bench $(BENCH_ARGS)

bench-build: deps
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVORA_BENCH=ON >/dev/null
	@cmake --build build-bench -j $(JOBS) --target kelvora_bench

clean:
	rm -rf $(BUILD_DIR) $(TSAN_DIR)
