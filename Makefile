# Thin front door: the real build is CMake + Ninja.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
BENCH_BUILD ?= build-bench
DEBIAN13_BUILD ?= build-debian13
REPRO_BUILD ?= build-repro
ARM64_BUILD ?= build-arm64
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)
ARGS       ?=

.PHONY: all deps build build-agent run test test-asan test-tsan test-debian13 debian13-root fuzz bench \
	bench-flags bench-build bench-instructions bench-instructions-debian13 bench-idle-deployment \
	bench-idle-deployment-debian13 format format-check clean package package-deb package-repro package-arm64 tidy

# Each target installs only the packages its own work needs (the tiers of
# scripts/install-deps.sh), and our own builds treat warnings as errors.
# apt's output goes to $(BUILD)/install.log.
DEPS      = AGENT_DEPS_LOG=$(BUILD)/install.log bash scripts/install-deps.sh
CONFIGURE = cmake -S . -G Ninja -DAGENT_WERROR=ON

# $(call logged,LOG,COMMAND): COMMAND's output into LOG only; on a failure,
# the last lines of LOG and its path.
logged = mkdir -p $(dir $(1)) && { $(2); } >$(1) 2>&1 || \
	{ status=$$?; echo "$(1) ends with:" >&2; tail -n 30 $(1) | sed 's/^/  /' >&2; \
	echo "failed; the whole output is in $(1)" >&2; exit $$status; }

# $(call configure,DIR,OPTIONS): one line, then cmake's output into
# DIR/configure.log.
configure = echo "==> configuring $(1) (cmake's output: $(1)/configure.log)" && \
	$(call logged,$(1)/configure.log,$(CONFIGURE) -B $(1) $(2))

all: build

deps:
	@$(DEPS) test

# Everything in $(BUILD), the tests too.
build:
	@$(DEPS) test
	@$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_TESTS=ON)
	@echo "==> building $(BUILD)"
	@cmake --build $(BUILD) -j $(JOBS)

# Only the agent. A first configure leaves the tests out, so that nothing but
# what the agent needs must be installed; once `make test` has turned them on
# they stay on, and are simply not built here.
build-agent:
	@$(DEPS) run
	@$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo \
		$(if $(wildcard $(BUILD)/CMakeCache.txt),,-DAGENT_TESTS=OFF))
	@echo "==> building $(BUILD)/agent"
	@cmake --build $(BUILD) -j $(JOBS) --target agent

run: build-agent
	@echo "==> starting $(BUILD)/agent $(ARGS)"
	@./$(BUILD)/agent $(ARGS)

test: build
	@echo "==> testing $(BUILD)"
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan:
	@$(DEPS) test
	@$(CONFIGURE) -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DAGENT_SANITIZE=ON -DAGENT_TESTS=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The whole of make test again inside a Debian 13 chroot (g++ 14, libcurl 8,
# OpenSSL 3.5), made by debootstrap in $(DEBIAN13_BUILD)/root and reused; the
# host gets debootstrap only, the chroot the test tier. DEBIAN13_TARGET names
# the targets run there instead: CI's "test-asan build-agent" runs every test
# under ASan+UBSan, then builds the agent at -O2 for g++ 14's warnings.
DEBIAN13_TARGET ?= test
test-debian13:
	@$(DEPS) debian13
	bash scripts/test-debian13.sh $(DEBIAN13_BUILD) $(JOBS) $(DEBIAN13_TARGET)

# Only the chroot of test-debian13 and its packages, nothing built.
debian13-root:
	@$(DEPS) debian13
	bash scripts/test-debian13.sh --prepare $(DEBIAN13_BUILD)

# The Debian package (installing under /usr), as a distribution builds it:
# build type None, so that the flags of dpkg-buildflags (hardening=+all) are
# the only ones (-O2, and NDEBUG not defined: the package keeps its asserts;
# see README.md). Only the agent is built in these flags, and only the
# packaging tests run on it (the unit, the install tree, the package's
# hardening and lintian): the other tests ran in make test already, and
# their outcome does not hang on -O2 against -O2 -g. Then the package, and
# lintian (no error, no warning without an override).
PACKAGE_CONFIGURE = $(CONFIGURE) -DCMAKE_BUILD_TYPE=None -DAGENT_DPKG_BUILDFLAGS=ON
# cpack makes the same bytes from the same source: the times come from the
# changelog (cmake/package_reproducible.cmake), and umask 022 gives the ar
# members 0644, which CPack (3.25 and 3.31) would otherwise take from the
# caller's umask (the directories are 0755 whatever it is:
# cmake/package_modes.cmake).
CPACK_DEB = umask 022 && cpack -G DEB

# The recipe is shared with package-arm64: $(1) the build directory, $(2)
# more cmake options, $(3) the targets to build, $(4) the ctest options
# that choose its tests. The install (and so cpack) builds only what the
# recipe built, not every test: CMAKE_SKIP_INSTALL_ALL_DEPENDENCY.
define package-recipe
	@$(PACKAGE_CONFIGURE) -B $(1) -DAGENT_TESTS=ON -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON $(2) >/dev/null
	@cmake --build $(1) -j $(JOBS) $(3)
	ctest --test-dir $(1) --output-on-failure -j $(JOBS) $(4)
	cd $(1) && $(CPACK_DEB)
	lintian --fail-on error,warning --info $(1)/halvorne-agent_*.deb $(1)/halvorne-agent-dbgsym_*.ddeb
endef

package:
	@$(DEPS) package test
	$(call package-recipe,build-release,,--target agent,-R '^e2e_test_packaging$$')

# The same package for arm64: a cross build against the arm64 sysroot in
# $(ARM64_BUILD)/sysroot (made by the tier arm64), its unit tests under
# qemu-user (the process tests need the binary to run natively), then
# `agent -once` of the packaged binary, under qemu-user too. DEB_HOST_ARCH
# tells dpkg-buildflags and dpkg-shlibdeps which machine the package is for.
package-arm64: export DEB_HOST_ARCH = arm64
package-arm64: export AGENT_ARM64_SYSROOT = $(abspath $(ARM64_BUILD))/sysroot
package-arm64:
	@$(DEPS) package arm64
	$(call package-recipe,$(ARM64_BUILD),--toolchain cmake/aarch64-linux-gnu.cmake \
		-DAGENT_ARM64_SYSROOT=$(AGENT_ARM64_SYSROOT),,-E '^e2e_')
	bash scripts/run-packaged.sh $(ARM64_BUILD)/halvorne-agent_*_arm64.deb \
		qemu-aarch64 -L $(AGENT_ARM64_SYSROOT)

# The same package from only the agent: no tests built or run, no lintian.
# A first configure leaves the tests out, as build-agent does.
package-deb:
	@$(DEPS) package
	@$(PACKAGE_CONFIGURE) -B build-release \
		$(if $(wildcard build-release/CMakeCache.txt),,-DAGENT_TESTS=OFF) >/dev/null
	@cmake --build build-release -j $(JOBS) --target agent
	cd build-release && $(CPACK_DEB)

# The package is reproducible: package-deb in two clones of HEAD at different
# paths under $(REPRO_BUILD)/, one after the other, under umask 022 and 077,
# and the two .deb files compared byte for byte. REPRO_REFERENCE=PACKAGE.deb
# takes that package (make package's, built here under another umask) as the
# first of the two, and builds only the second.
REPRO_REFERENCE ?=
package-repro:
	@$(DEPS) package
	bash scripts/package-repro.sh $(REPRO_BUILD) $(REPRO_REFERENCE)

# The tests of the two packages whose threads share state, under
# ThreadSanitizer: the ring's, and every test file of the events client
# (its idle closer, the resolver's lookups, calls from several threads).
TSAN_TESTS = pipeline_test $(patsubst tests/%.cpp,%,$(wildcard tests/emit*_test.cpp))
# Their names as one ctest pattern: a|b|c.
space := $(subst ,, )
TSAN_PATTERN = $(subst $(space),|,$(strip $(TSAN_TESTS)))

test-tsan:
	@$(DEPS) test
	@$(CONFIGURE) -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DAGENT_TESTS=ON \
		-DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
		-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TESTS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir $(TSAN_BUILD) \
		--output-on-failure -j $(JOBS) -R '^($(subst $(eval) ,|,$(strip $(TSAN_TESTS))))\.'

# Every fuzz target for FUZZ_SECONDS each, under libFuzzer (clang 19, the
# first packaged clang that sees libstdc++ 12's std::expected).
fuzz:
	@$(DEPS) fuzz
	@$(CONFIGURE) -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DAGENT_FUZZ=ON -DAGENT_TESTS=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Release build with the benchmarks, then every figure (see bench/README.md).
# BENCH_SHORT=1 shortens the memory run from 600 s to 30 s; BENCH_FLEET=1
# adds the fleet run (bench/fleet.sh).
bench:
	@$(DEPS) bench
	@$(CONFIGURE) -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DAGENT_BENCH=ON -DAGENT_TESTS=OFF >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS)
	bash bench/run.sh $(BENCH_BUILD)

# Instructions and allocations a post of run mode, the whole process under
# valgrind, beside the libcurl floor (bench/instructions.sh), here and in the
# Debian 13 chroot of test-debian13. INSTR_MODE: keep (a connection kept as
# long as each poster keeps it) or reconnect (every post on a new TLS
# connection, the host's default trust); INSTR_WINDOWS: the two windows, in
# posts (empty: the mode's own, 20 50 and 5 15; "30 270" spans several
# minutes and the reconnects in them); INSTR_FLOOR=multi: the floor through
# a multi handle of its own. The figures go to
# $(BENCH_BUILD)/bench-results/instructions-MODE[-WINDOWS].txt.
INSTR_MODE ?= keep
INSTR_WINDOWS ?=
empty :=
space := $(empty) $(empty)
instr_out = $(BENCH_BUILD)/bench-results/instructions-$(INSTR_MODE)$(if $(strip $(INSTR_WINDOWS)),-$(subst $(space),_,$(strip $(INSTR_WINDOWS)))).txt
# The default deployment's idle CPU beside its floor (bench/idle.sh
# -deployment): a window of IDLE_SECONDS, whole inventory periods of 300 s.
IDLE_SECONDS ?= 600

bench-build:
	@$(DEPS) bench
	@$(CONFIGURE) -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DAGENT_BENCH=ON -DAGENT_TESTS=OFF >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS)
	@mkdir -p $(BENCH_BUILD)/bench-results

bench-instructions: bench-build
	INSTR_MODE=$(INSTR_MODE) INSTR_KEEP=$(BENCH_BUILD)/bench-results/callgrind-$(INSTR_MODE) \
		bash bench/instructions.sh $(BENCH_BUILD) $(INSTR_WINDOWS) >$(instr_out)
	@cat $(instr_out)

bench-idle-deployment: bench-build
	bash bench/idle.sh -deployment $(BENCH_BUILD) $(IDLE_SECONDS) \
		>$(BENCH_BUILD)/bench-results/idle_deployment.txt
	@cat $(BENCH_BUILD)/bench-results/idle_deployment.txt

bench-instructions-debian13:
	@$(DEPS) debian13
	INSTR_MODE=$(INSTR_MODE) INSTR_WINDOWS="$(INSTR_WINDOWS)" \
		bash scripts/test-debian13.sh --bench $(DEBIAN13_BUILD) $(JOBS)

bench-idle-deployment-debian13:
	@$(DEPS) debian13
	BENCH_TARGET=bench-idle-deployment IDLE_SECONDS=$(IDLE_SECONDS) \
		bash scripts/test-debian13.sh --bench $(DEBIAN13_BUILD) $(JOBS)

# The package's flags (build type None: dpkg-buildflags alone, -O2, asserts
# live) against Release's (-O3 -DNDEBUG after them), side by side; see
# bench/README.md.
BENCH_FLAGS_TARGETS = bench_encode bench_ring bench_post bench_server

bench-flags:
	@$(DEPS) bench package
	@for type in Release None; do \
		dir=$(BENCH_BUILD)-$$(echo $$type | tr A-Z a-z); \
		$(CONFIGURE) -B $$dir -DCMAKE_BUILD_TYPE=$$type -DAGENT_DPKG_BUILDFLAGS=ON \
			-DAGENT_BENCH=ON -DAGENT_TESTS=OFF >/dev/null && \
		cmake --build $$dir -j $(JOBS) --target $(BENCH_FLAGS_TARGETS) || exit 1; \
	done
	bash bench/flags.sh $(BENCH_BUILD)-release $(BENCH_BUILD)-none

# Our own sources, formatted by the checked-in .clang-format.
SOURCES = $(shell git ls-files '*.cpp' '*.h' '*.c')

format:
	@$(DEPS) format
	clang-format -i $(SOURCES)

format-check:
	@$(DEPS) format
	@clang-format --dry-run --Werror $(SOURCES)

# clang-tidy with .clang-tidy over every source of the normal build (the
# tests included), and of the fuzz targets and the benchmarks, which
# AGENT_TIDY puts in its compilation database; any finding fails. See
# STYLE.md.
TIDY_FILES = '$(CURDIR)/(internal|cmd|tests|fuzz|bench)/.*\.cpp$$'

tidy:
	@$(DEPS) tidy test
	@$(CONFIGURE) -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_TESTS=ON -DAGENT_TIDY=ON >/dev/null
	@bash -o pipefail -c "run-clang-tidy-19 -p $(BUILD) -j $(JOBS) -quiet $(TIDY_FILES) 2>&1 \
		| { grep -v -e '^[0-9]* warnings* generated' -e '^Suppressed [0-9]* warnings' \
		-e '^Use -header-filter' -e '^$$' || true; }"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD) build-release \
		$(DEBIAN13_BUILD) $(REPRO_BUILD) $(BENCH_BUILD)-release $(BENCH_BUILD)-none \
		$(ARM64_BUILD)
