#!/usr/bin/env bash
# The link table: the agent on emulated links (tests/linklab/link.sh), every
# link at once, each in its own namespaces, and one outage case (the link
# drops everything for OUTAGE_S, from OUTAGE_AFTER_S into the run, on a 50-ms
# link). For each link it prints the starts, the records delivered against
# the records due in the run (the inventory, the specs and one performance
# record a 300-s period), the time from the first start to the first
# delivery, the bytes on the device's interface per performance cycle and the
# tokens the provider issued per delivered record (bench/README.md,
# "link.sh").
#
# Usage (as root): bash bench/link.sh [BUILD_DIR]
# Settings from the environment:
#   RUN_S (900) each link's run, RESTART_DELAY_S (30) the unit's restart delay,
#   OUTAGE_S (7200; 0 leaves the outage case out), OUTAGE_AFTER_S (120) when
#   it begins, JITTER_MS (0) each way,
#   LINKS ("50/0 50/5 50/15 600/0 ... 3000/15": round trip in ms / loss in %),
#   OUT (BUILD_DIR/link: each link's figures and log)
set -euo pipefail
run="${RUN_S:-900}"
outage="${OUTAGE_S:-7200}"
restart="${RESTART_DELAY_S:-30}"
jitter="${JITTER_MS:-0}"
links="${LINKS:-50/0 50/5 50/15 600/0 600/5 600/15 1500/0 1500/5 1500/15 3000/0 3000/5 3000/15}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
out="${OUT:-$build/link}"
agent="$build/zelvo-system-stats"

[[ -x "$agent" ]] || { echo "link: no agent at $agent (build it first)" >&2; exit 1; }
[[ -d "$root/tests/e2e/node_modules/oidc-provider" ]] ||
    { echo "link: needs the peers' npm packages (bash scripts/deps.sh linklab)" >&2; exit 1; }
mkdir -p "$out"
rm -f "$out"/*.json "$out"/*.log

# One link: its figures in OUT/NAME.json, what it said in OUT/NAME.log.
# The run ends by itself; the bound is for a run that does not.
one() {
    local name=$1 rtt=$2 loss=$3
    shift 3
    ZELVO_BINARY="$agent" timeout --signal=TERM --kill-after=60 $((run + outage + 300)) \
        "$root/tests/linklab/link.sh" --rtt "$rtt" --jitter "$jitter" --loss "$loss" -- \
        node "$root/bench/link.mjs" --name "$name" --run "$run" --restart-delay "$restart" "$@" \
        >"$out/$name.json" 2>"$out/$name.log"
}

pids=()
for link in $links; do
    one "${link%/*}ms-${link#*/}pc" "${link%/*}" "${link#*/}" & pids+=($!)
done
if [[ $outage != 0 ]]; then
    one "outage-${outage}s" 50 0 --outage "$outage" --outage-after "${OUTAGE_AFTER_S:-120}" & pids+=($!)
fi
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done

echo "| link | ping's round trip | starts | delivered/due | first delivery | bytes per cycle | tokens per delivered record |"
echo "|---|---|---|---|---|---|---|"
for file in "$out"/*.json; do
    [[ -s $file ]] || { echo "| $(basename "$file" .json) | failed: see ${file%.json}.log |"; continue; }
    node -e '
        const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
        const or = (v, unit = "") => (v === null ? "-" : `${v}${unit}`);
        console.log(`| ${r.name} | ${Math.round(r.rtt_ms)} ms | ${r.starts} | ${r.delivered}/${r.due} | ` +
            `${or(r.first_delivery_s, " s")} | ${or(r.bytes_per_cycle)} | ${or(r.tokens_per_record)} |`);' "$file"
done | sort -t'|' -k2,2V
echo "link: ${run} s a link (the outage case ${outage} s more), restarts ${restart} s after a failed exit; figures in $out" >&2
exit "$status"
