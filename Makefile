# Everyday entry points. `make demo` and `make test` each install what is
# missing, configure and build into build/, then run.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

.PHONY: all deps configure build demo test bench try install install-files uninstall deb clean format
.PHONY: test-asan test-tsan fuzz

all: build

deps:
	@bash scripts/deps.sh

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

configure: deps $(BUILD_DIR)/CMakeCache.txt

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

demo: build
	$(BUILD_DIR)/zelvo-system-stats --demo

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory test-asan
	$(MAKE) --no-print-directory test-tsan

# The sanitizer builds of `make test`, each in its own folder. A report of
# any sanitizer fails the run.
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
SANITIZER_CMAKE = -DCMAKE_BUILD_TYPE=Debug -DZELVO_BUILD_BENCH=OFF

# The unit tests and a replay of every fuzz corpus under AddressSanitizer
# and UndefinedBehaviorSanitizer.
test-asan: configure
	cmake -S . -B $(ASAN_DIR) $(SANITIZER_CMAKE) -DZELVO_SANITIZE=address,undefined \
		-DZELVO_BUILD_FUZZ_REPLAY=ON
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 \
		UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS) -LE "e2e|packaging"

# The unit tests under ThreadSanitizer: the schedule, the package cycle, the
# logger, the concurrent token requests and service mode run in-process (its
# tasks started, ticked and stopped) run threads of their own, the loopback
# servers of the network tests do too.
test-tsan: configure
	cmake -S . -B $(TSAN_DIR) $(SANITIZER_CMAKE) -DZELVO_SANITIZE=thread
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp \
		ctest --output-on-failure -j $(JOBS) -LE "e2e|packaging"

# Fuzzes every parser for FUZZ_SECONDS each with libFuzzer (clang 16),
# printing executions and coverage per target (tests/fuzz/README.md).
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_SANITIZE ?= address,undefined
fuzz: deps
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DZELVO_FUZZ=ON -DZELVO_SANITIZE=$(FUZZ_SANITIZE) -DZELVO_BUILD_TESTS=OFF \
		-DZELVO_BUILD_BENCH=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	bash tests/fuzz/run.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

bench: build
	@bash bench/run.sh $(BUILD_DIR)

try: build
	@bash scripts/try.sh $(BUILD_DIR)

# Installation by the usual conventions: PREFIX (default /usr/local) and
# DESTDIR. The unit goes where systemd looks for the units of that prefix, and
# its ExecStart= names $(BINDIR). The settings file in /etc/default is put
# down only when there is none, so an operator's settings stay; it may hold
# proxy passwords, so it is readable by root only.
PREFIX ?= /usr/local
BINDIR ?= $(PREFIX)/bin
MANDIR ?= $(PREFIX)/share/man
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
	[ -e $(DESTDIR)$(DEFAULTDIR)/zelvo-system-stats ] || \
		install -D -m 0600 packaging/zelvo-system-stats.default $(DESTDIR)$(DEFAULTDIR)/zelvo-system-stats

# Removes what `install` put down. The settings file goes only while it is
# the one shipped, unchanged.
uninstall:
	@if [ -z "$(DESTDIR)" ] && [ -d /run/systemd/system ]; then \
		systemctl disable --now zelvo-system-stats 2>/dev/null || true; fi
	rm -f $(DESTDIR)$(BINDIR)/zelvo-system-stats \
		$(DESTDIR)$(UNITDIR)/zelvo-system-stats.service \
		$(DESTDIR)$(MANDIR)/man8/zelvo-system-stats.8
	if cmp -s packaging/zelvo-system-stats.default $(DESTDIR)$(DEFAULTDIR)/zelvo-system-stats; then \
		rm -f $(DESTDIR)$(DEFAULTDIR)/zelvo-system-stats; fi

# The Debian package, built from a copy of the tree under $(DEB_DIR) with the
# test suite left out (it runs apart) and checked with lintian; the last line
# printed is the .deb's path.
DEB_DIR ?= $(BUILD_DIR)/deb
deb: deps
	@JOBS=$(JOBS) bash packaging/build-deb.sh $(DEB_DIR)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(FUZZ_DIR)
