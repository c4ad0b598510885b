#!/usr/bin/env bash
# Runs the year-2038 tests (tests/src/past_2038_test.cpp) of a test program
# with the clock set past 2038-01-19 by libfaketime, natively or, for an Arm
# build, under qemu-user with that architecture's libfaketime, and fails
# unless every one of them ran and passed: none may be skipped, for a clock
# before 2038 or a 32-bit time_t.
#
# Usage: tests/past_2038.sh AGENT_TESTS_PROGRAM
set -euo pipefail
program=$1
# The program's architecture, from its ELF header, names the multiarch
# folder of libfaketime and the emulator.
case "$(readelf -h "$program" | sed -n 's/^ *Machine: *//p')" in
"ARM") triplet=arm-linux-gnueabihf qemu=qemu-arm ;;
"AArch64") triplet=aarch64-linux-gnu qemu=qemu-aarch64 ;;
*) triplet=$(gcc -dumpmachine) qemu="" ;;
esac
faketime=/usr/lib/$triplet/faketime/libfaketime.so.1
[ -f "$faketime" ] || {
    echo "FAIL: no $faketime (libfaketime:$triplet)"
    exit 1
}
# The clock starts at 2040-02-29 12:00:00 UTC and runs from there; the
# monotonic clock and file times stay true.
settings=(LD_PRELOAD="$faketime" FAKETIME="@2040-02-29 12:00:00" DONT_FAKE_MONOTONIC=1 NO_FAKE_STAT=1 TZ=UTC)
if [ -n "$qemu" ]; then
    command -v "$qemu" >/dev/null || qemu=$qemu-static
    args=()
    for s in "${settings[@]}"; do args+=(-E "$s"); done
    output=$("$qemu" -L / "${args[@]}" "$program" --gtest_filter='Past2038.*' 2>&1) || status=$?
else
    output=$(env "${settings[@]}" "$program" --gtest_filter='Past2038.*' 2>&1) || status=$?
fi
echo "$output"
[ "${status:-0}" -eq 0 ] || exit "$status"
if grep -q '^\[  SKIPPED \]' <<<"$output" || ! grep -q '^\[       OK \] Past2038\.' <<<"$output"; then
    echo "FAIL: not every year-2038 test ran and passed past 2038"
    exit 1
fi
echo "ok: the clock, a file's time and a certificate check past 2038"
