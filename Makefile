# The README's commands, on top of the CMake presets (CMakePresets.json).
# Each preset builds in build/<preset>.
#
#   make run      build the release program and run it
#   make check    the whole matrix: host, ASan+UBSan, TSan, ppc32 under qemu
#   make bench    build and run the benchmarks, on the installed libraries and
#                 linked statically (BENCH_ARGS=... passes flags, BENCH_CPUS=0,1 pins)
#   make host-debug | host-release | asan | tsan | ppc32
#                 configure, build and test one preset
#   make explore  long runs of the schedule scenarios (SCHEDULES=N per case,
#                 STRATEGY=Random|Pct|Exhaustive, SEED=n, EXPLORE_PRESET=asan)

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BENCH_ARGS ?=
CHECK_PRESETS := host-debug asan tsan ppc32
PRESETS := host-debug host-release asan tsan ppc32

# ThreadSanitizer maps its shadow memory at fixed addresses, which a kernel
# with more address randomisation than it knows may collide with; its
# builds (gtest discovery runs the test programs) and tests then run with
# randomisation off, where setarch allows that.
ARCH := $(shell uname -m)
NO_ASLR := $(shell setarch $(ARCH) -R true >/dev/null 2>&1 && echo setarch $(ARCH) -R)
wrap = $(if $(filter tsan,$(1)),$(NO_ASLR))

.PHONY: all run check bench explore deps clean $(PRESETS) $(addprefix build-,$(PRESETS)) \
	$(addprefix configure-,$(PRESETS))

all: run

deps:
	@scripts/deps.sh

$(addprefix configure-,$(PRESETS)): configure-%: deps
	cmake --preset $*

$(addprefix build-,$(PRESETS)): build-%: configure-%
	$(call wrap,$*) cmake --build --preset $* -j $(JOBS)

$(PRESETS): %: build-%
	$(call wrap,$*) ctest --preset $* -j $(JOBS) --output-on-failure

run: configure-host-release
	cmake --build --preset host-release -j $(JOBS) --target gthr_main
	build/host-release/gthr_main

# The benchmarks run twice: bench/installed builds them against the
# libraries installed into $(BENCH_BUILD)/bench-prefix (find_package, the
# way a user links them), and gthr_bench links them statically. Results,
# the summary table's JSON sources and chart.svg go to
# $(BENCH_BUILD)/bench-results. BENCH_CPUS=0,1 pins the runs to those cores;
# BENCH_ROUNDS=5 runs every program five times in turn (bench/run.py --rounds).
BENCH_BUILD := build/host-release
BENCH_PREFIX := $(CURDIR)/$(BENCH_BUILD)/bench-prefix
BENCH_CPUS ?=
BENCH_ROUNDS ?= 1

bench: configure-host-release
	cmake --build --preset host-release -j $(JOBS) \
	    --target gthr_bench gthr_amigaos gthr_amigaos_host gthr_amigaos_cxx \
	    gthr_bench_cxx_layer gthr_bench_cxx_host
	cmake --install $(BENCH_BUILD) --prefix $(BENCH_PREFIX) >/dev/null
	cmake -S bench/installed -B $(BENCH_BUILD)/bench-installed -G Ninja \
	    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=$(BENCH_PREFIX) >/dev/null
	cmake --build $(BENCH_BUILD)/bench-installed -j $(JOBS)
	python3 bench/run.py --results $(BENCH_BUILD)/bench-results --cpus "$(BENCH_CPUS)" \
	    --rounds $(BENCH_ROUNDS) \
	    installed=$(BENCH_BUILD)/bench-installed/gthr_bench_installed \
	    static=$(BENCH_BUILD)/bench/gthr_bench -- $(BENCH_ARGS)
	$(if $(BENCH_CPUS),taskset -c $(BENCH_CPUS)) bench/cxx/compare.sh $(BENCH_BUILD)/bench/cxx

# Every preset is built and tested even when an earlier one fails; then
# check names the ones that failed and fails. On success the last lines are
# those of the last preset's ctest.
check: deps
	@failed=""; \
	for preset in $(CHECK_PRESETS); do \
	    echo "==== $$preset"; \
	    $(MAKE) --no-print-directory $$preset || failed="$$failed $$preset"; \
	done; \
	if [ -n "$$failed" ]; then echo "==== check failed in:$$failed"; exit 1; fi

# Every case of the schedule scenarios (tests/schedule) in a process of its
# own, JOBS at a time, with SCHEDULES schedules each instead of the few
# thousand of make check; without the test driver's time limit. A failing
# case prints the GTHR_SCHEDULE=... command that replays its schedule.
SCHEDULES ?= 100000
STRATEGY ?=
SEED ?=
EXPLORE_PRESET ?= host-debug
EXPLORE_DIR := build/$(EXPLORE_PRESET)/tests/schedule

explore: build-$(EXPLORE_PRESET)
	@cd $(EXPLORE_DIR) && for p in schedule_*_test; do \
	    ./$$p --gtest_list_tests | awk -v p=$$p '/^[^ ]/ { s = $$1 } /^  / { print p, s $$1 }'; \
	done | grep -e '_$(STRATEGY)' | \
	GTHR_SCHEDULES=$(SCHEDULES) $(if $(SEED),GTHR_SEED=$(SEED)) xargs -P $(JOBS) -L 1 sh -c \
	    'out=$$(./$$0 --gtest_filter=$$1 2>&1); rc=$$?; \
	    if [ $$rc = 0 ]; then printf "%s\n" "$$out" | grep " under "; else printf "%s\n" "$$out"; fi; \
	    exit $$rc' && echo "==== explore: every case passed" || \
	    { echo "==== explore: a case failed (its replay line is above)"; exit 1; }

clean:
	rm -rf build
