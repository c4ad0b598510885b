#!/usr/bin/env bash
# Runs the benchmarks against a built tree: `make bench` calls this with the
# build folder as $1 (default: build).
#
# 1. stats_bench: each host-metrics collector next to a baseline that only
#    reads the same files into memory (goal: within 1.5x of the baseline).
# 2. https_bench: CPU of one HTTPS request with the system bundle against its
#    TLS handshake alone (goal: at most 3 ms above it).
# 3. The whole process: `zelvo-system-stats --demo --features specs,performance`
#    against `cat` of the four files it reads (goal: within 3x), with
#    hyperfine, installed from Debian's packages when missing.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
[[ "$build" = /* ]] || build="$root/$build"

cmake --build "$build" --target stats_bench https_bench zelvo-system-stats -j "$(nproc)"

bench="$build/bench/stats_bench"
if [[ ! -x "$bench" ]]; then
    echo "bench: $bench was not built (Google Benchmark missing? run make deps)" >&2
    exit 1
fi

echo "== Collectors against reading their files (median of 5 runs)"
"$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_display_aggregates_only=true |
    grep -E '^(Benchmark|-|BM_.*_median)'

echo
echo "== One HTTPS request against its TLS handshake alone (CPU of the client, median of 5 runs)"
"$build/bench/https_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_display_aggregates_only=true |
    grep -E '^(Benchmark|-|BM_.*_median)'

if ! command -v hyperfine >/dev/null 2>&1; then
    echo "Installing hyperfine"
    sudo=""
    [[ "$(id -u)" -eq 0 ]] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends hyperfine
fi

echo
echo "== Whole process against cat of the same files"
hyperfine --warmup 20 --runs 300 --shell=none --style basic \
    "$build/zelvo-system-stats --demo --features specs,performance" \
    "cat /proc/meminfo /proc/loadavg /proc/stat /proc/cpuinfo"
