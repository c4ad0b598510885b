#!/usr/bin/env bash
# Runs every fuzz target of a libFuzzer build for a number of seconds each,
# one after the other, and prints the executions and coverage per target.
#   tests/fuzz/run.sh BUILD_DIR SECONDS [TARGET...]
# New inputs go to BUILD_DIR/corpus/<target>/ (the committed seeds in
# tests/fuzz/corpus/<target>/ are read, not written); an input that breaks
# a target is saved into the committed corpus as crash-*, leak-*, timeout-*
# or oom-*, where it stays as a regression case once fixed.
set -uo pipefail
cd "$(dirname "$0")/../.."
build_dir=$1
seconds=$2
shift 2
if [ $# -gt 0 ]; then
    targets=("$@")
else
    targets=()
    for program in "$build_dir"/tests/fuzz/fuzz_*; do
        targets+=("$(basename "$program" | sed 's/^fuzz_//')")
    done
fi

summary=()
failed=0
for target in "${targets[@]}"; do
    seeds=tests/fuzz/corpus/$target
    work=$build_dir/corpus/$target
    log=$build_dir/fuzz-$target.log
    mkdir -p "$work" "$seeds"
    echo "== fuzz_$target for ${seconds}s"
    "$build_dir/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 \
        -print_final_stats=1 -artifact_prefix="$seeds/" "$work" "$seeds" >"$log" 2>&1
    status=$?
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    features=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    if [ $status -ne 0 ]; then
        failed=1
        tail -40 "$log"
        summary+=("$(printf '%-16s %12s %8s %8s  FINDING (see %s)' "$target" "${executions:-?}" \
            "${coverage:-?}" "${features:-?}" "$log")")
    else
        summary+=("$(printf '%-16s %12s %8s %8s' "$target" "$executions" "$coverage" "$features")")
    fi
done

printf '\n%-16s %12s %8s %8s\n' target executions coverage features
printf '%s\n' "${summary[@]}"
exit $failed
