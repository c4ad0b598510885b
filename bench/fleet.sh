#!/usr/bin/env bash
# The fleet figure: AGENTS agents on 127.0.0.1 under a sped-up clock through
# an outage of the statistics service, and the identity provider's token
# requests a second before, during and after it (bench/README.md, "fleet.sh").
#
# Usage: bash bench/fleet.sh [BUILD_DIR]
# Settings from the environment (times in the agents' seconds):
#   N_AGENTS (100), SPEED (10), SPLAY_S (300), STEADY_S (900), OUTAGE_S (3600),
#   TAIL_S (600), MAX_RECOVERY_S (7200), BUCKET_S (10),
#   OUT (BUILD_DIR/fleet: the CSV files and the summary),
#   PLOT (bench/fleet-token-rate.png).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
agent="$build/zelvo-system-stats"
out="${OUT:-$build/fleet}"
plot="${PLOT:-$root/bench/fleet-token-rate.png}"

[[ -x "$agent" ]] || { echo "fleet: no agent at $agent (build it first)" >&2; exit 1; }
for tool in node gnuplot; do
    command -v "$tool" >/dev/null || { echo "fleet: needs $tool (bash scripts/deps.sh bench)" >&2; exit 1; }
done
ls /usr/lib/*/faketime/libfaketime.so.1 >/dev/null 2>&1 ||
    { echo "fleet: needs libfaketime (bash scripts/deps.sh bench)" >&2; exit 1; }
[[ -d "$root/tests/e2e/node_modules/oidc-provider" ]] ||
    { echo "fleet: needs the peers' npm packages (bash scripts/deps.sh bench)" >&2; exit 1; }

speed="${SPEED:-10}"
splay="${SPLAY_S:-300}"
steady="${STEADY_S:-900}"
outage="${OUTAGE_S:-3600}"
tail_s="${TAIL_S:-600}"
max_recovery="${MAX_RECOVERY_S:-7200}"
# The script ends by itself; this bounds it should it not (its phases, in
# real seconds, and five minutes for starting and stopping).
bound=$(((splay + 300 + steady + outage + max_recovery + tail_s) / speed + 300))

mkdir -p "$out"
ZELVO_BINARY="$agent" timeout --signal=TERM --kill-after=60 "$bound" \
    node "$root/bench/fleet.mjs" --out "$out" --agents "${N_AGENTS:-100}" --speed "$speed" \
    --splay "$splay" --steady "$steady" --outage "$outage" --tail "$tail_s" \
    --max-recovery "$max_recovery" --bucket "${BUCKET_S:-10}"

gnuplot -e "csv='$out/token-rate.csv'; marks='$out/marks.gp'; png='$plot'" "$root/bench/fleet.gp"
echo "fleet: plot in $plot, figures in $out" >&2
