# Everyday entry points. `make demo` and `make test` each install what is
# missing, configure and build into build/, then run.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

.PHONY: all deps configure build demo test bench try install clean format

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

install: build
	install -D -m 0755 $(BUILD_DIR)/zelvo-system-stats $(DESTDIR)/usr/local/bin/zelvo-system-stats
	install -D -m 0644 packaging/zelvo-system-stats.service $(DESTDIR)/etc/systemd/system/zelvo-system-stats.service
	install -D -m 0644 README.md $(DESTDIR)/usr/local/share/doc/zelvo-system-stats/README.md
	@echo "Installed. Enable with: systemctl daemon-reload && systemctl enable --now zelvo-system-stats"

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD_DIR)
