# The README's commands, on top of the CMake presets (CMakePresets.json).
# Each preset builds in build/<preset>.
#
#   make run      build the release program and run it
#   make check    the whole matrix: host, ASan+UBSan, TSan, ppc32 under qemu
#   make bench    build and run the benchmarks (BENCH_ARGS=... passes flags)
#   make host-debug | host-release | asan | tsan | ppc32
#                 configure, build and test one preset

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

.PHONY: all run check bench deps clean $(PRESETS) $(addprefix build-,$(PRESETS)) \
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

bench: configure-host-release
	cmake --build --preset host-release -j $(JOBS) --target gthr_bench \
	    gthr_bench_cxx_layer gthr_bench_cxx_host
	build/host-release/bench/gthr_bench $(BENCH_ARGS)
	bench/cxx/compare.sh build/host-release/bench/cxx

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

clean:
	rm -rf build
