# Everyday entry points. `make demo` and `make test` each install what is
# missing, configure and build into build/, then run.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

.PHONY: all deps configure build demo test bench try install install-files uninstall deb clean format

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

bench: build
	@bash bench/run.sh $(BUILD_DIR)

try: build
	@bash scripts/try.sh $(BUILD_DIR)

# Installation by the usual conventions: PREFIX (default /usr/local) and
# DESTDIR. The unit goes where systemd looks for the units of that prefix, and
# its ExecStart= names $(BINDIR). The settings file in /etc/default is put
# down only when there is none, so an operator's settings stay.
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
		install -D -m 0644 packaging/zelvo-system-stats.default $(DESTDIR)$(DEFAULTDIR)/zelvo-system-stats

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
	rm -rf $(BUILD_DIR)
