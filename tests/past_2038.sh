#!/usr/bin/env bash
# Runs the year-2038 tests (tests/src/past_2038_test.cpp) of a test program
# with its wall clock moved to 2040-02-29 12:00:00 UTC by the clock-shift
# library (tests/support/clock_shift.cpp, built beside the tests), natively
# or, for an Arm build, under qemu-user, and fails unless every one of them
# ran and passed: none may be skipped, for a clock before 2038 or a 32-bit
# time_t.
#
# Usage: tests/past_2038.sh AGENT_TESTS_PROGRAM CLOCK_SHIFT_LIBRARY
set -euo pipefail
program=$1
library=$(realpath -e "$2")
# The program's architecture, from its ELF header, names the emulator.
case "$(readelf -h "$program" | sed -n 's/^ *Machine: *//p')" in
"ARM") qemu=qemu-arm ;;
"AArch64") qemu=qemu-aarch64 ;;
*) qemu="" ;;
esac
settings=(LD_PRELOAD="$library" ZELVO_CLOCK_SHIFT=$((2214129600 - $(date +%s))))
status=0
if [ -n "$qemu" ]; then
    command -v "$qemu" >/dev/null || qemu=$qemu-static
    args=()
    for s in "${settings[@]}"; do args+=(-E "$s"); done
    output=$("$qemu" -L / "${args[@]}" "$program" --gtest_filter='Past2038.*' 2>&1) || status=$?
else
    output=$(env "${settings[@]}" "$program" --gtest_filter='Past2038.*' 2>&1) || status=$?
fi
echo "$output"
[ "$status" -eq 0 ] || exit "$status"
if grep -q '^\[  SKIPPED \]' <<<"$output" || ! grep -q '^\[       OK \] Past2038\.' <<<"$output"; then
    echo "FAIL: not every year-2038 test ran and passed past 2038"
    exit 1
fi
echo "ok: the clock, a file's time and a certificate check past 2038"
