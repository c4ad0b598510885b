#!/usr/bin/env bash
# The tests on another Debian suite, in a throw-away copy of that suite's
# root (packaging/make-root.sh, packaging/run-in-root.sh), built from this
# tree with that suite's compiler and libraries into WORK_DIR:
#   WORK_DIR/native  the unit, network, end-to-end and TPM tests;
#   WORK_DIR/armhf   the armhf unit and network tests under qemu-user with the
#                    suite's armhf libraries, then, where the suite's armhf has
#                    a 64-bit time_t, the tests of the clock, a file time and a
#                    certificate check with the clock past 2038.
#
# Usage: suite_test.sh SUITE WORK_DIR
# Settings, from the environment: ARM_BUILD_TYPE and ARM_OPTIMIZE (as the
# Makefile's), JOBS. Both builds are made like the Makefile's Arm builds, at
# -O1 without debug information: compiling dominates their time, and the
# suite's packages are built with Debian's own flags besides. Needs root (the root's overlay and
# systemd-nspawn); skipped otherwise.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
suite=${1:?usage: suite_test.sh SUITE WORK_DIR}
work=${2:?usage: suite_test.sh SUITE WORK_DIR}
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: the $suite tests run in a root of that suite, which needs root"
    exit 0
fi
. "$src/packaging/suite.sh"
suite_load "$suite"

# The end-to-end suite mostly waits for the agent's real ticks: it runs in
# the background while the armhf build compiles (at a lower priority, so that
# the agents and peers are served first), and its log is shown at the end.
# Should a step fail meanwhile, the container's end stops what it left.
bash "$src/packaging/run-in-root.sh" "$suite" "$work" bash -euc '
    jobs=$1 arm_build_type=$2 arm_optimize=$3 time64=$4
    echo "== $0: native build"
    cmake -S /srv/src -B native -DCMAKE_BUILD_TYPE="$arm_build_type" \
        -DCMAKE_CXX_FLAGS_RELEASE="$arm_optimize" -DZELVO_BUILD_TESTS=ON -DZELVO_BUILD_BENCH=OFF
    cmake --build native -j "$jobs"
    (cd native && ctest --output-on-failure -L e2e >e2e.log 2>&1) &
    e2e=$!
    (cd native && ctest --output-on-failure -j "$jobs" -LE "e2e|packaging|linklab")
    echo "== $0: armhf build under qemu-user"
    cmake -S /srv/src -B armhf -DCMAKE_TOOLCHAIN_FILE=/srv/src/cmake/toolchain-armhf.cmake \
        -DCMAKE_BUILD_TYPE="$arm_build_type" -DCMAKE_CXX_FLAGS_RELEASE="$arm_optimize" \
        -DZELVO_BUILD_BENCH=OFF
    nice -n 10 cmake --build armhf -j "$jobs"
    (cd armhf && ctest --output-on-failure -j "$jobs" -LE "e2e|packaging|linklab")
    if [ "$time64" = yes ]; then
        echo "== $0: armhf past 2038"
        bash /srv/src/tests/past_2038.sh armhf/tests/agent_tests armhf/tests/libzelvo_clock_shift.so
    fi
    status=0
    wait $e2e || status=$?
    echo "== $0: native end-to-end"
    cat native/e2e.log
    exit $status
' "$suite" "${JOBS:-$(nproc)}" "${ARM_BUILD_TYPE:-Release}" \
    "${ARM_OPTIMIZE:--O1 -Wno-maybe-uninitialized}" "$SUITE_TIME64"
