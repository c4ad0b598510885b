# Everyday entry points. Each installs what it needs and is missing
# (scripts/deps.sh names the groups), configures and builds, then runs:
#   make demo    the agent built into build/ and run once with --demo
#   make check   the unit and network tests only, for the edit-compile-test loop
#   make test    the whole suite (what CI runs): unit, network, end-to-end,
#                link lab (one slow link) and packaging tests, the
#                sanitizer builds, and the arm64 and armhf
#                cross builds under qemu-user; the other Debian suite's native
#                and armhf tests in a root of that suite; as root, every
#                package of both suites and three architectures built,
#                installed and run, and both suites' containers booted.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# The Debian suite: this machine's own unless given. What differs between
# suites (the fuzzing clang, the packages' version suffix, library names) is
# in packaging/suites.
SUITE ?= $(shell . /etc/os-release && echo $$VERSION_CODENAME)
suite_fact = $(shell bash -c '. packaging/suite.sh && suite_load $(SUITE) && echo $$SUITE_$(1)')
CLANG_VERSION ?= $(call suite_fact,CLANG)

.PHONY: all deps configure configure-tests build build-tests demo check test bench try
.PHONY: install install-files uninstall deb clean format
.PHONY: test-native test-asan test-tsan test-arm64 test-armhf test-packages test-suite fuzz

all: build

# Everything any target of this machine's own architecture needs.
deps:
	@bash scripts/deps.sh test deb fuzz bench

# A first configuration builds the agent alone, so that `make demo` needs
# no test or benchmark library; the test targets turn those on.
$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DZELVO_BUILD_TESTS=OFF \
		-DZELVO_BUILD_BENCH=OFF

configure:
	@bash scripts/deps.sh build
	@$(MAKE) --no-print-directory $(BUILD_DIR)/CMakeCache.txt

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

demo: build
	$(BUILD_DIR)/zelvo-system-stats --demo

# The build folder with the tests on (and the benchmarks, with TEST_DEPS
# holding them), after installing TEST_DEPS.
TEST_DEPS ?= unit
configure-tests:
	@bash scripts/deps.sh $(TEST_DEPS)
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DZELVO_BUILD_TESTS=ON \
		$(if $(filter test bench,$(TEST_DEPS)),-DZELVO_BUILD_BENCH=ON)

build-tests: configure-tests
	cmake --build $(BUILD_DIR) -j $(JOBS)

check: build-tests
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -LE "e2e|packaging|linklab"

# The native end-to-end suite and the link lab's slow case mostly wait (for
# the agent's real ticks, for the slow link): they run together beside the
# sanitizer builds (tests/beside.sh), their log shown after them.
test:
	$(MAKE) --no-print-directory build-tests TEST_DEPS=test
	bash tests/beside.sh $(BUILD_DIR)/e2e.log "cd $(BUILD_DIR) && ctest --output-on-failure -j 2 -L 'e2e|linklab'" \
		"cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -LE 'e2e|linklab'" \
		"$(MAKE) --no-print-directory test-asan" "$(MAKE) --no-print-directory test-tsan"
	$(MAKE) --no-print-directory test-arm64
	$(MAKE) --no-print-directory test-armhf
	$(MAKE) --no-print-directory test-suite
	$(MAKE) --no-print-directory test-packages

# The native build's unit, network, end-to-end and packaging tests.
test-native:
	$(MAKE) --no-print-directory build-tests TEST_DEPS=test
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The sanitizer builds of `make test`, each in its own folder. A report of
# any sanitizer fails the run.
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
SANITIZER_CMAKE = -DCMAKE_BUILD_TYPE=Debug -DZELVO_BUILD_BENCH=OFF

# The unit tests and a replay of every fuzz corpus under AddressSanitizer
# and UndefinedBehaviorSanitizer.
test-asan:
	@bash scripts/deps.sh unit
	cmake -S . -B $(ASAN_DIR) $(SANITIZER_CMAKE) -DZELVO_SANITIZE=address,undefined \
		-DZELVO_BUILD_FUZZ_REPLAY=ON
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 \
		UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS) -LE "e2e|packaging|linklab"

# The unit tests under ThreadSanitizer: the schedule, the package cycle, the
# logger, the concurrent token requests and service mode run in-process (its
# tasks started, ticked and stopped) run threads of their own, the loopback
# servers of the network tests do too.
test-tsan:
	@bash scripts/deps.sh unit
	cmake -S . -B $(TSAN_DIR) $(SANITIZER_CMAKE) -DZELVO_SANITIZE=thread
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp \
		ctest --output-on-failure -j $(JOBS) -LE "e2e|packaging|linklab"

# The agent, the unit and network tests and the fuzz corpora's replay
# cross-built for an Arm architecture of Debian and run under qemu-user, each
# in its own folder: the tests that start the agent start it through the
# emulator, --demo's report is checked by the same tests as the native one,
# and the end-to-end peers see the emulated agent's first submissions.
#
# They are built at -O1 without debug information: compiling dominates their
# time, and a test file compiles in about half the time of -O2 -g (6.2 s
# against 11.8 s for the service tests, armhf); the tests run under qemu in
# a minute or two either way. The packages (`make deb ARCH=...`) are built
# with Debian's own flags.
#
# At -O1, g++ 12 takes a std::string inside a std::variant moved out of a
# std::expected for "maybe uninitialized" (config.cpp, device_key.cpp): a
# false positive of that optimisation level, which the native -O2 build of
# the same code does not report. These builds leave that one warning out;
# every other warning stays on.
ARM_BUILD_TYPE ?= Release
ARM_OPTIMIZE ?= -O1 -Wno-maybe-uninitialized
test-arm64 test-armhf: test-%:
	@bash scripts/deps.sh test $*
	cmake -S . -B build-$* -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-$*.cmake \
		-DCMAKE_BUILD_TYPE=$(ARM_BUILD_TYPE) -DCMAKE_CXX_FLAGS_RELEASE="$(ARM_OPTIMIZE)" \
		-DZELVO_BUILD_BENCH=OFF -DZELVO_BUILD_FUZZ_REPLAY=ON
	cmake --build build-$* -j $(JOBS)
	cd build-$* && ctest --output-on-failure -j $(JOBS) -LE packaging

# Every package of every suite (packaging/suites) and architecture, built in
# that suite's root, lintian-clean with that suite's lintian, installed with
# apt in a copy of that root and run there with --demo (the Arm ones under
# qemu-user with that suite's libraries), Debian 13's armhf program checked
# for 64-bit time; this machine's own installed, removed and purged here; and
# each suite's booted in a container: the quick container check, the
# README's device set-up (a swapped keyring refused, the genuine repository
# installed from), the upgrade through the signed apt repository, and a
# Debian 12 device upgraded in place to Debian 13
# (tests/packaging/packages_test.sh).
# Each suite's root is made once and serves all three architectures.
SUITES ?= $(shell bash -c '. packaging/suite.sh && suite_names')
PACKAGE_ARCHS ?= amd64 arm64 armhf
test-packages:
	@bash scripts/deps.sh container repo peers
	SUITES="$(SUITES)" PACKAGE_ARCHS="$(PACKAGE_ARCHS)" JOBS=$(JOBS) \
		bash tests/packaging/packages_test.sh $(CURDIR) $(CURDIR)/build-deb/test

# The tests on the other Debian suite (on Debian 12, 13; on 13, 12), in a
# throw-away copy of that suite's root, built with its compiler and
# libraries into build-SUITE/ (tests/suite_test.sh): the native build's unit,
# network, end-to-end and TPM tests, the armhf build's unit and network tests
# under qemu-user with that suite's armhf libraries (built like
# test-armhf's), and with a 64-bit time_t the clock, a file's time and a
# certificate check with the clock past 2038 (tests/past_2038.sh).
TEST_SUITE ?= $(firstword $(filter-out $(SUITE),$(SUITES)))
test-suite:
	@bash scripts/deps.sh container
	ARM_BUILD_TYPE=$(ARM_BUILD_TYPE) ARM_OPTIMIZE="$(ARM_OPTIMIZE)" JOBS=$(JOBS) \
		bash tests/suite_test.sh $(TEST_SUITE) build-$(TEST_SUITE)

# Fuzzes every parser for FUZZ_SECONDS each with libFuzzer (the suite's
# clang: 16 on Debian 12, 19 on Debian 13),
# printing executions and coverage per target (tests/fuzz/README.md).
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_SANITIZE ?= address,undefined
fuzz:
	@bash scripts/deps.sh fuzz
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_CXX_COMPILER=clang++-$(CLANG_VERSION) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DZELVO_FUZZ=ON -DZELVO_SANITIZE=$(FUZZ_SANITIZE) -DZELVO_BUILD_TESTS=OFF \
		-DZELVO_BUILD_BENCH=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	bash tests/fuzz/run.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

bench:
	$(MAKE) --no-print-directory build-tests TEST_DEPS=bench
	@bash bench/run.sh $(BUILD_DIR)

try: build
	@bash scripts/deps.sh peers
	@bash scripts/try.sh $(BUILD_DIR)

# Installation by the usual conventions: PREFIX (default /usr/local) and
# DESTDIR. The unit goes where systemd looks for the units of that prefix, and
# its ExecStart= names $(BINDIR). The settings file in /etc/default is put
# down only when there is none, so an operator's settings stay; it may hold
# proxy passwords, so it is readable by root only.
PREFIX ?= /usr/local
BINDIR ?= $(PREFIX)/bin
MANDIR ?= $(PREFIX)/share/man
DOCDIR ?= $(PREFIX)/share/doc/zelvo-system-stats
UNITDIR ?= $(PREFIX)/lib/systemd/system
DEFAULTDIR ?= /etc/default

install: build
	@$(MAKE) --no-print-directory install-files
	@if [ -z "$(DESTDIR)" ] && [ -e /etc/systemd/system/zelvo-system-stats.service ]; then \
		echo "Note: /etc/systemd/system/zelvo-system-stats.service (an earlier install) takes precedence over $(UNITDIR); remove it."; fi
	@echo "Installed. Enable with: systemctl daemon-reload && systemctl enable --now zelvo-system-stats"

# Puts the built program and its files down without building first; the
# Debian package build uses it on its own build tree.
install-files:
	install -D -m 0755 $(BUILD_DIR)/zelvo-system-stats $(DESTDIR)$(BINDIR)/zelvo-system-stats
	install -d $(DESTDIR)$(UNITDIR)
	sed 's|@BINDIR@|$(BINDIR)|g' packaging/zelvo-system-stats.service.in \
		> $(DESTDIR)$(UNITDIR)/zelvo-system-stats.service
	chmod 0644 $(DESTDIR)$(UNITDIR)/zelvo-system-stats.service
	install -D -m 0644 packaging/zelvo-system-stats.8 $(DESTDIR)$(MANDIR)/man8/zelvo-system-stats.8
	install -D -m 0644 -t $(DESTDIR)$(DOCDIR)/examples packaging/examples/tpm-key.conf \
		packaging/examples/sealed-key.conf
	[ -e $(DESTDIR)$(DEFAULTDIR)/zelvo-system-stats ] || \
		install -D -m 0600 packaging/zelvo-system-stats.default $(DESTDIR)$(DEFAULTDIR)/zelvo-system-stats

# Removes what `install` put down. The settings file goes only while it is
# the one shipped, unchanged.
uninstall:
	@if [ -z "$(DESTDIR)" ] && [ -d /run/systemd/system ]; then \
		systemctl disable --now zelvo-system-stats 2>/dev/null || true; fi
	rm -f $(DESTDIR)$(BINDIR)/zelvo-system-stats \
		$(DESTDIR)$(UNITDIR)/zelvo-system-stats.service \
		$(DESTDIR)$(MANDIR)/man8/zelvo-system-stats.8 \
		$(DESTDIR)$(DOCDIR)/examples/tpm-key.conf $(DESTDIR)$(DOCDIR)/examples/sealed-key.conf
	if cmp -s packaging/zelvo-system-stats.default $(DESTDIR)$(DEFAULTDIR)/zelvo-system-stats; then \
		rm -f $(DESTDIR)$(DEFAULTDIR)/zelvo-system-stats; fi

# The Debian package of SUITE (default: this machine's own) for ARCH
# (default: this machine's; arm64 and armhf are cross-built), built in a
# clean root of that suite against its libraries from a copy of the tree under
# $(DEB_DIR), with the test suite left out (it runs apart), and checked with
# that suite's lintian; the last line printed is the .deb's path. The roots
# are kept under /var/cache/zelvo-system-stats/roots (packaging/make-root.sh).
# SUITE, ARCH and the folder reach the script through its environment, never
# as text of the recipe's shell line; the script checks them.
ARCH ?=
DEB_DIR ?= build-deb/$(SUITE)
deb: export SUITE := $(SUITE)
deb: export ARCH := $(ARCH)
deb: export DEB_DIR := $(DEB_DIR)
deb: export JOBS := $(JOBS)
deb:
	@bash scripts/deps.sh container
	@bash packaging/build-deb.sh "$$DEB_DIR"

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(FUZZ_DIR) build-arm64 build-armhf build-deb build-$(TEST_SUITE)

# A signed apt repository in REPO_DIR of the packages of SUITES and ARCHES,
# built with `make deb` (packaging/publish-repo.sh: its usage, what a new
# publish keeps). REPO_KEY names the armoured OpenPGP secret key that signs
# it; there is no default key. The last line printed is REPO_DIR, which lies
# outside what `make clean` removes: it keeps the versions for a rollback.
# `make repo-sign` signs the published indexes again with a fresh Date and
# Valid-Until (REPO_VALID_DAYS, default 7), without building: run it from a
# timer more often than that.
ARCHES ?= amd64 arm64 armhf
REPO_DIR ?= repo
.PHONY: repo repo-sign
repo repo-sign: export REPO_KEY := $(REPO_KEY)
repo repo-sign: export REPO_DIR := $(REPO_DIR)
repo repo-sign: export SUITES := $(SUITES)
repo repo-sign: export ARCHES := $(ARCHES)
repo repo-sign: export JOBS := $(JOBS)
repo repo-sign:
	$(if $(REPO_KEY),,$(error REPO_KEY is not set: give the armoured OpenPGP secret key file that signs the repository (REPO_KEY=FILE)))
	@bash scripts/deps.sh repo
	@bash packaging/publish-repo.sh $(if $(filter repo-sign,$@),--sign-only) "$$REPO_DIR"
