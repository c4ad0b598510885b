#!/usr/bin/env bash
# The package's preinst refuses an ARMv6 processor for the armhf package,
# with one line, and lets every other processor and architecture through.
# Each case runs the script as dpkg would (DPKG_MAINTSCRIPT_ARCH, "install")
# in a mount namespace of its own where /proc/cpuinfo is a board's recorded
# cpuinfo (cpuinfo/). Needs root for the namespace; skipped otherwise.
set -euo pipefail
src=$1
here=$(cd "$(dirname "$0")" && pwd)
preinst="$src/debian/zelvo-system-stats.preinst"

if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
    echo "SKIP: a mount namespace needs root"
    exit 77
fi

# fixture  package-architecture  action  expected: refused or installed
cases=(
    "pi1-model-b       armhf install refused"
    "pi1-model-b       armhf upgrade refused"
    "pi1-old-kernel    armhf install refused"
    "pi-zero-w         armhf install refused"
    "pi2-model-b       armhf install installed"
    "pi-zero-2-w       armhf install installed"
    "pi4-64bit-kernel  armhf install installed"
    "pi4-64bit-kernel  arm64 install installed"
    "pi1-model-b       arm64 install installed"
    "pi1-model-b       amd64 install installed"
)
failures=0
for case in "${cases[@]}"; do
    read -r fixture arch action expected <<<"$case"
    status=0
    output=$(unshare -m sh -c 'mount --bind "$1" /proc/cpuinfo && shift &&
        DPKG_MAINTSCRIPT_ARCH="$1" exec sh "$2" "$3"' \
        - "$here/cpuinfo/$fixture.txt" "$arch" "$preinst" "$action" 2>&1) || status=$?
    lines=$(printf '%s' "$output" | grep -c '' || true)
    case "$expected" in
    refused)
        if [ "$status" -eq 0 ] || [ "$lines" -ne 1 ] || ! grep -q 'ARMv7' <<<"$output"; then
            echo "FAIL: $case: status $status, output: $output"
            failures=$((failures + 1))
        fi
        ;;
    installed)
        if [ "$status" -ne 0 ] || [ -n "$output" ]; then
            echo "FAIL: $case: status $status, output: $output"
            failures=$((failures + 1))
        fi
        ;;
    esac
done
[ "$failures" -eq 0 ] || exit 1
echo "ok"
