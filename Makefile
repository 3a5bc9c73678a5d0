# Nubix: `make run` builds what the program needs and starts it; `make test` installs what is
# missing, builds and runs every test through CTest once: the unit and integration tests under
# AddressSanitizer + UndefinedBehaviorSanitizer (a clang build), the window and page tests in the
# normal build (GCC; `make test-fast` runs every test in the normal build).
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)
# Extra configure options, e.g. CONFIGURE_FLAGS=-DNUBIX_DEBUG_INFO=OFF (CI).
CONFIGURE_FLAGS ?=
CTEST_JOBS ?= $(JOBS)
# Lets ccache reuse objects built with precompiled headers.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
# Paths relative to the checkout, so clones and worktrees of the project share cached objects.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1

FUZZ_BUILD ?= build-fuzz
# Seconds each fuzz target runs under `make fuzz`.
FUZZ_SECONDS ?= 60
# The fuzz build's type and extra configure options (CI: Debug without debug information, which
# builds in under half the time; its few seconds per target need no optimiser).
FUZZ_BUILD_TYPE ?= RelWithDebInfo
FUZZ_CONFIGURE_FLAGS ?=

.PHONY: all deps configure build test test-fast test-other test-asan tsan run bench fuzz fuzz-build fuzz-ci fuzz-ci-asan clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CONFIGURE_FLAGS)

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Every test of the normal build.
test-fast: build
	ctest --test-dir $(BUILD) -j $(CTEST_JOBS) --output-on-failure

# Unit and integration tests, and the programs they start, built with the sanitizers. Clang
# compiles this build in half the time GCC takes (the sanitizers' checks on template-heavy code);
# its reports are symbolized by the matching llvm-symbolizer.
SANITIZE_CC  ?= clang-19
SANITIZE_CXX ?= clang++-19
LLVM_SYMBOLIZER ?= /usr/lib/llvm-19/bin/llvm-symbolizer
# Extra configure options of the sanitizer build alone, e.g. ASAN_CONFIGURE_FLAGS=-DNUBIX_FUZZ=ON
# (CI: the fuzz programs in this build, for `make fuzz-ci-asan`).
ASAN_CONFIGURE_FLAGS ?=
test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNUBIX_SANITIZE=ON -DNUBIX_BENCH=OFF \
	  -DCMAKE_C_COMPILER=$(SANITIZE_CC) -DCMAKE_CXX_COMPILER=$(SANITIZE_CXX) $(CONFIGURE_FLAGS) $(ASAN_CONFIGURE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target nubix_checked_tests
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 ASAN_SYMBOLIZER_PATH=$(LLVM_SYMBOLIZER) \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/support/lsan.supp:print_suppressions=0 \
	  ctest --test-dir $(ASAN_BUILD) -j $(CTEST_JOBS) -L 'unit|integration' --output-on-failure

# The unit and integration tests, and the programs they start, built with ThreadSanitizer; a race
# fails its test. Not part of `make test`: a build of its own, and slower tests. Address-space
# randomisation is off for the run (setarch -R), which ThreadSanitizer's memory layout needs on
# some kernels.
tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUBIX_TSAN=ON -DNUBIX_BENCH=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target nubix_checked_tests
	TSAN_OPTIONS="halt_on_error=0 die_after_fork=0 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/support/tsan.supp" \
	  setarch $$(uname -m) -R ctest --test-dir $(TSAN_BUILD) -j $(CTEST_JOBS) -L 'unit|integration' --output-on-failure

# The tests the sanitizer run leaves to the normal build (windows and pages), with the programs
# they start and the benchmarks (built, not run).
test-other: configure
	cmake --build $(BUILD) -j $(JOBS) --target nubix_other_tests
	ctest --test-dir $(BUILD) -j $(CTEST_JOBS) -LE 'unit|integration' --output-on-failure

# Every test once: the unit and integration tests under the sanitizers, the rest in the normal build
# (where one test tours the sanitizer build's nubix: it is told where that build is).
test: export NUBIX_SANITIZED_BUILD = $(abspath $(ASAN_BUILD))
test: test-asan test-other

# Builds only what the program needs (not the tests, benchmarks and fuzz replays) and starts it.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target nubix_program
	@scripts/run-nubix $(BUILD)

bench: build
	@scripts/run-benchmarks $(BUILD)

# The fuzz targets with libFuzzer (Debian's clang 19), the sanitizers and the shared compiler cache.
fuzz-build: deps
	CC=clang-19 CXX=clang++-19 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(FUZZ_BUILD_TYPE) \
	  -DNUBIX_FUZZ=ON -DNUBIX_GUI=OFF -DNUBIX_BENCH=OFF $(FUZZ_CONFIGURE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target nubix_fuzz_targets

# Every fuzz target for FUZZ_SECONDS, one after another.
fuzz: fuzz-build
	scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Each fuzz target for a few seconds, as CTest's "fuzz" label.
fuzz-ci: fuzz-build
	ctest --test-dir $(FUZZ_BUILD) -L fuzz -j $(CTEST_JOBS) --output-on-failure

# The same in a sanitizer build configured with ASAN_CONFIGURE_FLAGS=-DNUBIX_FUZZ=ON (after `make
# test-asan`): its libraries are already built for the fuzzer, so only the fuzz programs are linked.
fuzz-ci-asan:
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target nubix_fuzz_targets
	ctest --test-dir $(ASAN_BUILD) -L fuzz -j $(CTEST_JOBS) --output-on-failure

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(TSAN_BUILD)
