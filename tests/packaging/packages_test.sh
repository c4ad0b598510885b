#!/usr/bin/env bash
# Every package of every suite (packaging/suites) and architecture, as devices
# get them:
#   - built in that suite's root, lintian-clean with that suite's lintian,
#     installed with apt in a copy of the root and run with --demo (the Arm
#     ones under qemu-user with that suite's libraries): suite_package_test.sh;
#   - the package of this machine's suite and architecture installed, removed
#     and purged on this machine: debian_package_test.sh;
#   - for this machine's architecture, under a real systemd in a booted
#     container of each suite: the quick container check (ready, the first
#     three submissions, the watchdog), the README's device set-up against a
#     server that swapped the keyring and against the genuine repository
#     (packaging/check-setup-in-container.sh), and the upgrade through a
#     signed apt repository that loses nothing
#     (packaging/check-upgrade-in-container.sh); and a device of each suite
#     but the last, with the agent installed from the repository, upgraded
#     in place to the next Debian release
#     (packaging/check-release-upgrade-in-container.sh).
# The container checks mostly wait (for the service manager, the agent's
# ticks, apt), so each suite's run goes on in the background while the next
# packages build; their logs are shown when they end.
#
# The upgrade goes from an older package to the one built here. The older one
# is the same files under a lower version (the built one's with "~pre1"
# appended, which dpkg orders before it): what an upgrade does to a device
# (dpkg's handling of the settings file, the maintainer scripts, the restart,
# the kept records) depends on the two versions, not on how their programs
# differ, and a second build of each suite would add minutes to every run.
# packaging/check-upgrade-in-container.sh OLD_DEB run by hand builds a real
# newer version.
#
# Usage: packages_test.sh SOURCE_DIR WORK_DIR
# Settings, from the environment: SUITES and PACKAGE_ARCHS (default: every
# suite of packaging/suites, and amd64 arm64 armhf), JOBS (each build's),
# PACKAGE_JOBS (package tests at a time, default 2).
# Needs root; skipped otherwise.
set -euo pipefail
src=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: the suites' roots and containers need root"
    exit 0
fi
. "$src/packaging/suite.sh"
suites=${SUITES:-$(suite_names | paste -sd ' ')}
archs=${PACKAGE_ARCHS:-amd64 arm64 armhf}
machine_arch=$(dpkg --print-architecture)
machine_suite=$(suite_of_machine)

# The container checks running in the background, each in a process group
# of its own (job control): PID and suite of each. Should this run end early,
# each is sent SIGTERM, on which the checks stop the containers and servers
# they started, and is waited for.
set -m
declare -A checks=()
# The package tests running: PID and "suite arch" of each.
declare -A building=()
# The package of this machine's architecture of each suite built.
declare -A machine_debs=()
stop_checks() {
    for pid in "${!checks[@]}" "${!building[@]}"; do
        kill -TERM -- "-$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}
trap stop_checks EXIT
trap 'exit 143' TERM INT HUP

# The quick container check, the set-up check, then the upgrade check, of
# SUITE's package DEB.
container_checks() {
    local suite=$1 deb=$2 older
    bash "$src/packaging/check-in-container.sh" --quick "$deb" "$suite" || return 1
    bash "$src/packaging/check-setup-in-container.sh" "$deb" "$suite" || return 1
    older=$work/$suite-older/$(basename "$deb")
    bash "$src/tests/packaging/repack_version.sh" "$deb" "$(dpkg-deb -f "$deb" Version)~pre1" "$older" ||
        return 1
    bash "$src/packaging/check-upgrade-in-container.sh" "$older" "$deb" "$suite"
}

# Two package tests at a time (PACKAGE_JOBS): a build keeps both processors
# busy only while it compiles, and the other fills its lintian, packing, apt
# and qemu steps. The machine's architecture first, so that the container
# checks go on beside the Arm builds. Each test's output goes to its own log,
# shown when it ends.
queue=()
for suite in $suites; do
    queue+=("$suite $machine_arch")
done
for arch in $archs; do
    [ "$arch" = "$machine_arch" ] && continue
    for suite in $suites; do
        queue+=("$suite $arch")
    done
done
failed=0

start_package() {
    local suite=$1 arch=$2
    mkdir -p "$work/$suite-$arch"
    (
        t0=$(date +%s)
        status=0
        JOBS=${JOBS:-$(nproc)} bash "$src/tests/packaging/suite_package_test.sh" "$src" "$suite" "$arch" \
            "$work/$suite-$arch" || status=$?
        echo "== package $suite $arch: $(($(date +%s) - t0)) s"
        exit "$status"
    ) >"$work/$suite-$arch.log" 2>&1 &
    building[$!]="$suite $arch"
}

# Waits for one package test to end and shows its log; after the machine's
# architecture, installs this machine's suite's package here and starts the
# suite's container checks in the background.
finish_package() {
    local pid status=0 suite arch deb
    wait -n -p pid "${!building[@]}" || status=$?
    read -r suite arch <<<"${building[$pid]}"
    unset "building[$pid]"
    echo "== package $suite $arch"
    cat "$work/$suite-$arch.log"
    if [ "$status" -ne 0 ]; then
        echo "FAIL: the package test of $suite $arch ended with status $status"
        failed=1
        return
    fi
    [ "$arch" = "$machine_arch" ] || return 0
    deb=$(tail -n 1 "$work/$suite-$arch/build.log")
    machine_debs[$suite]=$deb
    if [ "$suite" = "$machine_suite" ]; then
        echo "== package $suite $arch on this machine"
        status=0
        bash "$src/tests/packaging/debian_package_test.sh" "$src" "$deb" || status=$?
        [ "$status" -eq 0 ] || [ "$status" -eq 77 ] || failed=1
    fi
    echo "== container checks $suite (in the background, log $work/$suite-containers.log)"
    container_checks "$suite" "$deb" >"$work/$suite-containers.log" 2>&1 &
    checks[$!]="$suite"
}

for item in "${queue[@]}"; do
    [ "${#building[@]}" -lt "${PACKAGE_JOBS:-2}" ] || finish_package
    start_package $item
done
while [ "${#building[@]}" -gt 0 ]; do
    finish_package
done

for pid in "${!checks[@]}"; do
    suite=${checks[$pid]}
    status=0
    wait "$pid" || status=$?
    unset "checks[$pid]"
    echo "== container checks $suite"
    cat "$work/$suite-containers.log"
    if [ "$status" -ne 0 ]; then
        echo "FAIL: the container checks of $suite ended with status $status"
        failed=1
    fi
done

# A device of each release but the last upgraded in place to the next
# (suites in release order) with the agent installed from the repository:
# the previous release's build still runs there on 64-bit architectures (on
# armhf it loses its libraries, so the release upgrade is not tried there).
previous=""
for suite in $(suite_names); do
    if [ -n "$previous" ] && [ -n "${machine_debs[$previous]:-}" ] && [ -n "${machine_debs[$suite]:-}" ] &&
        [ "$machine_arch" != armhf ]; then
        echo "== release upgrade $previous to $suite"
        bash "$src/packaging/check-release-upgrade-in-container.sh" "${machine_debs[$previous]}" \
            "${machine_debs[$suite]}" || {
            echo "FAIL: the release upgrade of $previous to $suite"
            failed=1
        }
    fi
    previous=$suite
done
exit "$failed"
