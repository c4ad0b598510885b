#!/usr/bin/env bash
# The service unit, as installed, keeps its sandbox: systemd's own rating of
# its exposure stays at 2.0 ("OK") or below, also with each example drop-in
# of the package's documentation, and the service's memory, tasks and core
# files are bounded.
set -euo pipefail
src=$1
limit=2.0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed 's|@BINDIR@|/usr/bin|g' "$src/packaging/zelvo-system-stats.service.in" \
    > "$work/zelvo-system-stats.service"

# Rates the unit in $1 and fails above the limit; $2 names it in the output.
rate() {
    local unit=$1 name=$2 report exposure
    report=$(systemd-analyze security --offline=yes --no-pager "$unit" 2>&1) || {
        echo "$report"
        echo "FAIL: systemd-analyze could not rate the unit"
        exit 1
    }
    exposure=$(sed -n 's/.*Overall exposure level for zelvo-system-stats.service: \([0-9.]*\).*/\1/p' <<<"$report")
    if [ -z "$exposure" ]; then
        echo "$report"
        echo "FAIL: no exposure level in systemd-analyze's report"
        exit 1
    fi
    if awk -v e="$exposure" -v l="$limit" 'BEGIN { exit !(e > l) }'; then
        grep '✗' <<<"$report" || true
        echo "FAIL: exposure $exposure is above $limit"
        exit 1
    fi
    echo "$name: exposure $exposure (at most $limit)"
}

rate "$work/zelvo-system-stats.service" "the unit"
# The example drop-ins of the package's documentation (the key in the TPM
# opens the TPM's device; the sealed key changes only credentials), each
# merged into the unit as systemd merges a drop-in's [Service] section.
for dropin in "$src"/packaging/examples/*.conf; do
    mkdir -p "$work/$(basename "$dropin")"
    cat "$work/zelvo-system-stats.service" "$dropin" \
        > "$work/$(basename "$dropin")/zelvo-system-stats.service"
    rate "$work/$(basename "$dropin")/zelvo-system-stats.service" "with $(basename "$dropin")"
done

# The cgroup bounds memory and tasks, apt's included; no core file holds the
# key.
unit=$(cat "$work/zelvo-system-stats.service")
for setting in MemoryMax= TasksMax= LimitCORE=0; do
    grep -q "^$setting" <<<"$unit" || {
        echo "FAIL: the unit sets no $setting (memory, tasks and core files must be bounded)"
        exit 1
    }
done
echo "memory, tasks and core files bounded"
