#!/usr/bin/env bash
# Footprint of the running agent: resident memory after start-up and after a
# while, CPU time per performance cycle and per package check (the agent's
# and its children's), and the processes it starts.
#
# Over a long run (an hour or more, with RELIST_AT so that it holds one
# listing) it also gives the CPU per hour and per day of the agent and its
# children, the figure a device's owner pays.
#
# Starts the local peers (identity provider with directory, statistics
# service; tests/e2e/peers.mjs) and the agent in service mode against them,
# samples /proc/PID/stat and /proc/PID/status twice a second, and reports at
# the end. `apt` reaches the agent through a wrapper that records every call
# and then runs the machine's own apt, so the inventory is this machine's.
#
# Usage: bash bench/footprint.sh [BUILD_DIR] [DURATION_SECONDS]
#        bash bench/footprint.sh --wire OLD_BUILD_DIR [NEW_BUILD_DIR]
#   --wire            bytes on the wire, TLS handshakes and instructions per
#                     performance cycle of two builds side by side (bench/wire.sh;
#                     NEW_BUILD_DIR defaults to build)
#   BUILD_DIR         default: build
#   DURATION_SECONDS  how long to watch after start-up; default 600
#   ZELVO_LOG         the agent's log level; default info (the production default)
#   HTTPS=1           the peers speak TLS with a CA of their own; the agent trusts
#                     them through SSL_CERT_FILE, a copy of the system bundle with
#                     that CA appended, so each request pays the real bundle's cost
#   RELIST_AT=SECONDS the agent watches a copy of dpkg's status file instead of
#                     the machine's, and the copy is touched SECONDS after start-up,
#                     so the run shows a listing at the next tick and the memory
#                     after it (apt still lists the machine's packages)
#   WATCHDOG=1        the agent runs as under its unit's watchdog: NOTIFY_SOCKET
#                     names a datagram socket of this script's (python3 reads
#                     it and counts the messages) and WATCHDOG_USEC is the
#                     unit's WatchdogSec, so the run pays for every WATCHDOG=1
#   SAFETY_INTERVAL_HOURS  how often the agent lists with no change seen, for
#                     the figure per day (it cannot be read from the program);
#                     default 24
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
if [[ "${1:-}" = --wire ]]; then
    [[ $# -ge 2 ]] || { echo "usage: bash bench/footprint.sh --wire OLD_BUILD_DIR [NEW_BUILD_DIR]" >&2; exit 2; }
    exec bash "$root/bench/wire.sh" "$2" "${3:-$root/build}"
fi
build="${1:-build}"
[[ "$build" = /* ]] || build="$root/$build"
duration="${2:-600}"
agent="$build/zelvo-system-stats"

# shellcheck source=scripts/local_peers.sh
source "$root/scripts/local_peers.sh"
local_peers_check footprint "$root" "$agent"
real_apt="$(command -v apt || true)"
[[ -n "$real_apt" ]] || { echo "footprint: needs apt (a Debian machine)" >&2; exit 1; }

tmp="$(mktemp -d "${TMPDIR:-/tmp}/zelvo-footprint.XXXXXX")"
peers_pid=""
agent_pid=""
manager_pid=""
stop() {
    stop_started "$agent_pid" "$peers_pid" "$manager_pid"
    rm -rf "$tmp"
}
trap stop EXIT
trap 'exit 130' INT TERM

tls_args=()
[[ "${HTTPS:-0}" = 1 ]] && tls_args=(--https)
local_peers_start footprint "$root" "$tmp" "${tls_args[@]}"

mkdir -p "$tmp/bin"
# The outbox's state folder, as the unit's StateDirectory= gives it: in the
# steady state nothing may be written there.
mkdir -m 0700 "$tmp/state"
cat >"$tmp/bin/apt" <<EOF
#!/bin/sh
date +%s%3N >> "$tmp/apt-calls"
exec "$real_apt" "\$@"
EOF
chmod +x "$tmp/bin/apt"

admin_dir=()
if [[ -n "${RELIST_AT:-}" ]]; then
    mkdir -p "$tmp/dpkg/updates"
    cp /var/lib/dpkg/status "$tmp/dpkg/status"
    admin_dir=(DPKG_ADMINDIR="$tmp/dpkg")
fi

# The service manager's end of the notification protocol: one datagram per
# message, each counted by its first line.
manager=()
if [[ "${WATCHDOG:-0}" = 1 ]]; then
    watchdog_sec=$(sed -n 's/^WatchdogSec=\([0-9]*\)$/\1/p' "$root/packaging/zelvo-system-stats.service.in")
    [[ -n "$watchdog_sec" ]] || { echo "footprint: no WatchdogSec= in the unit" >&2; exit 1; }
    python3 -c '
import collections, socket, sys
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind(sys.argv[1])
open(sys.argv[1] + ".bound", "w").close()
counts = collections.Counter()
while True:
    message = sock.recv(4096).decode(errors="replace")
    counts[message.split("=", 1)[0]] += 1
    with open(sys.argv[2], "w") as out:
        out.write(" ".join(f"{k} {v}" for k, v in sorted(counts.items())) + "\n")
' "$tmp/notify" "$tmp/notify-counts" &
    manager_pid=$!
    for _ in $(seq 1 50); do [[ -e "$tmp/notify.bound" ]] && break; sleep 0.1; done
    manager=(NOTIFY_SOCKET="$tmp/notify" WATCHDOG_USEC=$((watchdog_sec * 1000000)))
fi

(cd "$tmp" && exec env -i \
    PATH="$tmp/bin:/usr/bin:/bin" \
    DEVICE_CONFIG_PATH="$DEVICE_CONFIG_PATH" \
    PRIVATE_KEY_PATH="$PRIVATE_KEY_PATH" \
    ZELVO_LOG="${ZELVO_LOG:-info}" \
    STATE_DIRECTORY="$tmp/state" \
    ${CA_BUNDLE:+SSL_CERT_FILE="$CA_BUNDLE"} \
    "${admin_dir[@]}" \
    "${manager[@]}" \
    "$agent" >"$tmp/agent.out" 2>"$tmp/agent.err") &
agent_pid=$!
started_ms=$(date +%s%3N)

control() { curl -s "http://127.0.0.1:$CONTROL_PORT/control/$1"; }

# Start-up is over when the service holds the inventory, the first
# performance figures and the system specs.
for _ in $(seq 1 300); do
    kill -0 "$agent_pid" 2>/dev/null || break
    n=$(control state | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s).submissions.length))')
    [[ "$n" -ge 3 ]] && break
    sleep 0.2
done
if ! kill -0 "$agent_pid" 2>/dev/null; then
    echo "footprint: the agent ended during start-up:" >&2
    cat "$tmp/agent.err" >&2
    exit 1
fi
startup_ms=$(date +%s%3N)
# Bytes the agent (and the children it has reaped, apt at start-up) sent to
# storage so far: the steady state must add none.
write_bytes_at_startup=$(awk '/^write_bytes:/ {print $2}' "/proc/$agent_pid/io" 2>/dev/null || echo "?")

echo "footprint: agent PID $agent_pid, peers PID $peers_pid; watching for $duration s after start-up" >&2
samples="$tmp/samples"
end_ms=$((startup_ms + duration * 1000 + 15000))
relist_ms=$((startup_ms + ${RELIST_AT:-0} * 1000))
while [[ $(date +%s%3N) -lt $end_ms ]]; do
    now=$(date +%s%3N)
    if [[ -n "${RELIST_AT:-}" && $now -ge $relist_ms ]]; then
        touch "$tmp/dpkg/status"
        RELIST_AT=""
    fi
    stat=$(cat "/proc/$agent_pid/stat" 2>/dev/null) || break
    # Fields after the command name (which may hold spaces): minflt (minor
    # page faults) is the 10th field of the line, utime the 14th, stime the
    # 15th; cutime and cstime (16th, 17th) are the CPU of the children the
    # agent has waited for (apt).
    rest=${stat##*) }
    read -r -a f <<<"$rest"
    # VmRSS, and its anonymous and file-backed (program and libraries) parts, in KiB.
    read -r rss anon file threads < <(awk '/^VmRSS:/ {r=$2} /^RssAnon:/ {a=$2} /^RssFile:/ {f=$2}
        /^Threads:/ {t=$2} END {print r, a, f, t}' "/proc/$agent_pid/status")
    children=$( (ps --no-headers --ppid "$agent_pid" -o pid= || true) | wc -l)
    # PSS: the resident pages with each shared page divided among the processes that map it.
    pss=$(awk '/^Pss:/ {print $2}' "/proc/$agent_pid/smaps_rollup" 2>/dev/null || echo 0)
    # Time on CPU in ns of the live threads, finer than utime and stime's clock ticks.
    sched=$(cat /proc/"$agent_pid"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%d", s}')
    read -r load _ </proc/loadavg
    echo "$now ${f[11]} ${f[12]} $rss $threads $children $anon $file ${pss:-0} ${sched:-0} ${f[13]} ${f[14]} ${f[7]} $load" >>"$samples"
    sleep 0.5
done

control state >"$tmp/state.json"
# What the agent wrote to storage over the whole run (its log lines go to
# pipes and do not count), and what its state folder holds.
agent_write_bytes=$(awk '/^write_bytes:/ {print $2}' "/proc/$agent_pid/io" 2>/dev/null || echo "?")
state_entries=$(find "$tmp/state" -mindepth 1 | wc -l)
touch "$tmp/apt-calls"
kill -0 "$agent_pid" 2>/dev/null && alive=1 || alive=0

node - "$samples" "$tmp/state.json" "$tmp/apt-calls" "$started_ms" "$startup_ms" "$(getconf CLK_TCK)" "$alive" \
    "$agent_pid" "$peers_pid" "$duration" "${SAFETY_INTERVAL_HOURS:-24}" <<'EOF'
const fs = require('node:fs');
const [samplesFile, stateFile, aptFile, startedMs, startupMs, clkTck, alive, agentPid, peersPid, duration, safetyHours] =
  process.argv.slice(2);
const tick = 1000 / Number(clkTck); // ms of CPU per clock tick
const samples = fs.readFileSync(samplesFile, 'utf8').trim().split('\n').map((l) => {
  const [at, ut, st, rss, threads, children, anon, file, pss, sched, cut, cst, faults, load] = l.split(' ').map(Number);
  // 'cpu': the agent's utime+stime and its children's, in clock ticks;
  // 'sched': the agent's threads' schedstat (ns) and its children's ticks
  // (a child's schedstat is gone once it has ended).
  // 'ownCpu' and 'ownSched': the agent alone.
  const kids = (cut + cst) * tick;
  const ownCpu = (ut + st) * tick;
  const ownSched = sched / 1e6;
  return { at, cpu: ownCpu + kids, ownCpu, rss, threads, children, anon, file, pss, sched: ownSched + kids, ownSched, kids, faults, load };
});
const state = JSON.parse(fs.readFileSync(stateFile, 'utf8'));
const aptCalls = fs.readFileSync(aptFile, 'utf8').split('\n').filter(Boolean).map(Number);
const mib = (kib) => `${(kib / 1024).toFixed(2)} MiB`;
const first = samples[0];
const last = samples[samples.length - 1];

// CPU (ms) spent by the agent between two moments (nearest samples outside
// them), by `key`: 'cpu' (utime + stime) or 'sched' (schedstat).
const cpuBetween = (from, to, key) => {
  const before = [...samples].reverse().find((s) => s.at <= from) ?? first;
  const after = samples.find((s) => s.at >= to) ?? last;
  return after[key] - before[key];
};
const mean = (xs) => (xs.length ? xs.reduce((a, b) => a + b, 0) / xs.length : 0);
// The peers stamp each submission on the monotonic clock (`at`) and the wall
// clock (`wall`); the samples here are wall-clock times.
const allPerf = state.submissions
  .filter((s) => s.kind === 'performance')
  .map((s) => ({ ...s, at: s.wall }));
const perf = allPerf.filter((s) => s.at > Number(startupMs) + 5000);
// The package task's ticks: the first at start-up, with the performance
// task's first (whose submission follows it by a token request), then one
// every 60 s. A package check is the whole minute around a later tick, when
// no performance cycle falls in it: whatever the agent and its children
// spent in that minute.
const firstPackageTick = allPerf[0]?.at ?? Number(startupMs);
const packageMinutes = [];
for (let k = 1; firstPackageTick + k * 60_000 + 30_000 <= last.at; k += 1) {
  const from = firstPackageTick + k * 60_000 - 30_000;
  const to = from + 60_000;
  if (allPerf.some((p) => p.at > from - 5000 && p.at < to + 5000)) continue;
  packageMinutes.push({ from, to, apt: aptCalls.filter((t) => t >= from && t < to).length });
}
// A performance cycle is measured on the agent alone: a child of the package
// check of the same tick may end (and be counted) after the window.
const costs = (key, ownKey) => {
  const minutes = packageMinutes.map((m) => ({ ...m, cpu: cpuBetween(m.from, m.to, key), own: cpuBetween(m.from, m.to, ownKey) }));
  const quiet = minutes.filter((m) => m.apt === 0).map((m) => m.cpu);
  const listing = minutes.filter((m) => m.apt > 0).map((m) => m.cpu);
  const cycles = perf.map((p) => cpuBetween(p.at - 4000, p.at + 2000, ownKey));
  return {
    quiet, listing, cycles, net: mean(cycles) - mean(minutes.map((m) => m.own)),
    faults: { cycles: perf.map((p) => cpuBetween(p.at - 4000, p.at + 2000, 'faults')), checks: minutes.filter((m) => m.apt === 0).map((m) => cpuBetween(m.from, m.to, 'faults')) },
  };
};
const ticks = costs('cpu', 'ownCpu');
const fine = costs('sched', 'ownSched');

const out = [];
out.push(`duration watched        ${((last.at - first.at) / 1000).toFixed(0)} s after start-up (asked for ${duration} s + 15 s)`);
out.push(`start-up                ${((Number(startupMs) - Number(startedMs)) / 1000).toFixed(1)} s, ${first.cpu.toFixed(0)} ms CPU`);
out.push(`resident memory         after start-up ${mib(first.rss)}, at the end ${mib(last.rss)}, ` +
  `highest ${mib(Math.max(...samples.map((s) => s.rss)))} (goal: under 10 MiB and flat)`);
const perMinute = [];
for (let m = 0; ; m += 1) {
  const s = samples.find((x) => x.at >= first.at + m * 60_000);
  if (!s) break;
  perMinute.push((s.rss / 1024).toFixed(2));
}
out.push(`resident memory by minute (MiB): ${perMinute.join(' ')}`);
out.push(`  of which anonymous    after start-up ${mib(first.anon)}, at the end ${mib(last.anon)}`);
out.push(`  of which file-backed  after start-up ${mib(first.file)}, at the end ${mib(last.file)} (the program and its shared libraries)`);
out.push(`proportional set (PSS)  after start-up ${mib(first.pss)}, at the end ${mib(last.pss)} (shared library pages divided among their users)`);
const ms = (xs) => (xs.length ? `mean ${mean(xs).toFixed(3)} ms, highest ${Math.max(...xs).toFixed(3)} ms over ${xs.length} checks` : 'no check watched');
for (const [label, c] of [[`utime+stime, ${tick} ms ticks`, ticks], [`schedstat in ns; children in ${tick} ms ticks`, fine]]) {
  out.push(`CPU (${label}):`);
  out.push(`  per performance cycle, the agent alone, with the package check of the same tick: ` +
    `${c.cycles.map((x) => `${x.toFixed(1)} ms`).join(', ') || 'no full cycle watched'}`);
  if (c.cycles.length) out.push(`  per performance cycle, net of the package check: ${c.net.toFixed(1)} ms (goal: under 20 ms)`);
  out.push('  per package check, the agent and its children over a minute around its tick:');
  out.push(`    steady state (no apt run): ${ms(c.quiet)} (goal: under 1 ms)`);
  out.push(`    with a listing (apt ran):  ${ms(c.listing)}`);
}
out.push(`minor page faults       per performance cycle: ${fine.faults.cycles.join(', ') || 'no full cycle watched'}; ` +
  `per steady-state package check: ${fine.faults.checks.join(', ') || 'none watched'}`);
out.push(`CPU in total            ${last.cpu.toFixed(0)} ms (utime+stime), ${last.sched.toFixed(1)} ms (schedstat), ` +
  `of which children ${last.kids.toFixed(0)} ms, from exec to the end`);
// CPU per hour and per day, start-up left out (it comes once a boot). A
// listing (an apt run) costs the CPU of the minute from its start beyond the
// minute's usual share; the rest of the run gives the usual rate. A day holds
// the usual rate over all its minutes but those that list, and 24 /
// SAFETY_INTERVAL_HOURS listings on a machine whose packages do not change.
{
  const watchedMs = last.at - first.at;
  const listingsPerDay = 24 / Number(safetyHours);
  const perDay = (key) => {
    // A listing near the end is watched only to the end.
    const listings = aptCalls.filter((t) => t >= first.at).map((t) => {
      const to = Math.min(t + 58_000, last.at);
      return { at: t, ms: to - (t - 2000), cpu: cpuBetween(t - 2000, to, key) };
    });
    const listingsCpu = listings.reduce((a, m) => a + m.cpu, 0);
    const listingsMs = listings.reduce((a, m) => a + m.ms, 0);
    const restMinutes = Math.max(watchedMs - listingsMs, 1) / 60_000;
    const rate = (last[key] - first[key] - listingsCpu) / restMinutes; // ms a minute
    const day = rate * (1440 - listingsPerDay) + listingsPerDay * mean(listings.map((m) => m.cpu));
    return { all: last[key] - first[key], listings, rate, day };
  };
  const loads = samples.map((s) => s.load);
  out.push('CPU per hour and per day, the agent and its children, start-up left out:');
  for (const [label, key] of [[`utime+stime, ${tick} ms ticks`, 'cpu'], [`schedstat; children in ${tick} ms ticks`, 'sched']]) {
    const d = perDay(key);
    out.push(`  (${label}) watched ${(watchedMs / 60_000).toFixed(1)} min: ${d.all.toFixed(1)} ms in all, ` +
      `${(d.all * 3_600_000 / watchedMs).toFixed(1)} ms an hour as watched`);
    out.push(`    listings watched: ${d.listings.map((m) => `${m.cpu.toFixed(0)} ms in the minute from ` +
      `${((m.at - Number(startedMs)) / 1000).toFixed(0)} s after the start`).join(', ') || 'none (run longer, or set RELIST_AT)'}`);
    out.push(`    without a listing: ${(d.rate * 60).toFixed(1)} ms an hour`);
    out.push(d.listings.length
      ? `    per day, with a listing every ${safetyHours} h: ${(d.day / 1000).toFixed(2)} s (goal: at most 5 s)`
      : '    per day: not estimated, no listing watched');
  }
  out.push(`  load average (1 min) while watched: mean ${mean(loads).toFixed(2)}, ` +
    `lowest ${Math.min(...loads).toFixed(2)}, highest ${Math.max(...loads).toFixed(2)}`);
}
out.push(`threads                 ${first.threads} after start-up, ${last.threads} at the end`);
out.push(`processes the agent started: ${aptCalls.length} apt runs ` +
  `(at ${aptCalls.map((t) => `${((t - Number(startedMs)) / 1000).toFixed(0)} s`).join(', ')} after the start), ` +
  `${Math.max(...samples.map((s) => s.children))} at most at once, ${last.children} left at the end`);
out.push(`submissions received    ${['software', 'performance', 'properties'].map((k) => `${k} ${state.submissions.filter((s) => s.kind === k).length}`).join(', ')}`);
out.push(`processes this script started: peers (node) PID ${peersPid}, agent PID ${agentPid}${alive === '1' ? '' : ' (ENDED EARLY)'}`);
console.log(out.join('\n'));
EOF
echo "state folder            $state_entries entries at the end; the agent's write_bytes (its own and its reaped children's) $write_bytes_at_startup at start-up, $agent_write_bytes at the end"
if [[ -n "$manager_pid" ]]; then
    echo "service manager messages: $(cat "$tmp/notify-counts" 2>/dev/null || echo none) (WatchdogSec=$watchdog_sec)"
fi
