#!/usr/bin/env bash
# Bytes on the wire, TLS handshakes and instructions per performance cycle,
# two agents side by side in one run (bench/README.md, "footprint.sh --wire").
# Run through bench/footprint.sh --wire, its one entry point.
#
# Each case is one agent in service mode under callgrind against peers of its
# own (tests/e2e/peers.mjs over HTTPS, the server sending its certificate and
# an intermediate CA's), with a clock SPEED times too fast (libfaketime) so
# that several 300-s performance periods fit in a few minutes, and
# OPENSSL_CONF naming an empty file so that OpenSSL runs at its defaults.
# One nftables table counts the bytes of every packet to and from each case's
# two peer ports on the output hook of `lo`, which sees each packet once (IP
# headers included; the peers' control port is left out). The peers record
# for each TLS handshake whether it resumed a session.
#
# After start-up (the three first submissions, then a quiet moment) the
# script dumps callgrind's counters and reads the byte counters, and again a
# moment after each of CYCLES more performance submissions: each difference
# is one cycle's cost, the package checks of its period included.
#
# Cases: "old" and "new" binary, each against peers that issue TLS 1.3
# session tickets living SESSION_S seconds (over the 300-s period) and
# against peers with tickets off (SSL_OP_NO_TICKET), each behind a TLS front
# (bench/tls_relay.py) that issues a new ticket on every connection, resumed
# or not, as OpenSSL's own server does and the peers' Node server does not,
# and today's binary against a one-certificate chain, the chain the earlier
# figures were taken with. All cases run at once; every process is stopped by its PID and the
# nft table removed at the end.
#
# Usage: bash bench/wire.sh OLD_BUILD_DIR NEW_BUILD_DIR
# Settings from the environment:
#   CYCLES (3)       performance cycles measured after start-up
#   SPEED (5)        the agents' clock speed-up
#   SESSION_S (7200) the ticket lifetime of the peers that issue tickets
#   CASES            which cases, of: old new old-notickets new-notickets old-1cert
#                    old-renew new-renew (default: all seven)
#   OUT              a folder to keep each case's figures, agent log and peers'
#                    state in (default: none; the run's folder is removed)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
[[ $# -eq 2 ]] || { echo "usage: bash bench/wire.sh OLD_BUILD_DIR NEW_BUILD_DIR" >&2; exit 2; }
declare -A binary=([old]="$(cd "$1" && pwd)/zelvo-system-stats" [new]="$(cd "$2" && pwd)/zelvo-system-stats")
cycles="${CYCLES:-3}"
speed="${SPEED:-5}"
session_s="${SESSION_S:-7200}"
read -r -a cases <<<"${CASES:-old new old-notickets new-notickets old-1cert old-renew new-renew}"

# shellcheck source=scripts/local_peers.sh
source "$root/scripts/local_peers.sh"
for which in old new; do local_peers_check wire "$root" "${binary[$which]}"; done
for tool in valgrind callgrind_control nft node; do
    command -v "$tool" >/dev/null || { echo "wire: needs $tool (bash scripts/deps.sh bench)" >&2; exit 1; }
done
faketime_lib=$(ls /usr/lib/*/faketime/libfaketime.so.1 2>/dev/null | head -n 1)
[[ -n "$faketime_lib" ]] || { echo "wire: needs libfaketime (bash scripts/deps.sh bench)" >&2; exit 1; }

tmp="$(mktemp -d "${TMPDIR:-/tmp}/zelvo-wire.XXXXXX")"
table="zelvo_wire_$$"
case_pids=()
stop_all() {
    stop_started "${case_pids[@]}"
    nft delete table inet "$table" 2>/dev/null || true
    if [[ -n "${OUT:-}" ]]; then
        local dir
        for dir in "$tmp"/*/; do
            mkdir -p "$OUT/$(basename "$dir")"
            cp "$dir"/result.json "$dir"/agent.err "$dir"/*.state "$dir"/peers.err "$dir"/relay.* "$OUT/$(basename "$dir")"/ 2>/dev/null || true
        done
    fi
    rm -rf "$tmp"
}
trap stop_all EXIT
trap 'exit 130' INT TERM
nft add table inet "$table"
nft add chain inet "$table" out '{ type filter hook output priority 0; policy accept; }'
# The -renew cases' fronts: the agent's connections are redirected before the
# counters see them, so they count the bytes between the agent and a front.
nft add chain inet "$table" nat '{ type nat hook output priority -100; policy accept; }'
relay_mark=$((0x5a17))
: >"$tmp/openssl-empty.cnf"

# counter_bytes NAME: the bytes counted so far by the named counter.
counter_bytes() {
    nft list counter inet "$table" "$1" | awk '/bytes/ {for (i = 1; i < NF; i++) if ($i == "bytes") print $(i + 1)}'
}

# count_port CASE PEER PORT: counters CASE_PEER_up (to PORT) and _down (from it).
count_port() {
    local name="${1//-/_}_$2"
    nft add counter inet "$table" "${name}_up"
    nft add counter inet "$table" "${name}_down"
    nft add rule inet "$table" out oif lo tcp dport "$3" counter name "${name}_up"
    nft add rule inet "$table" out oif lo tcp sport "$3" counter name "${name}_down"
}

# snapshot CASE DIR LABEL: the byte counters, the peers' state and a callgrind
# dump, taken at one moment, into DIR/LABEL.*
snapshot() {
    local c="${1//-/_}" dir="$2" label="$3" peer
    for peer in oidc stats; do
        echo "$peer $(counter_bytes "${c}_${peer}_up") $(counter_bytes "${c}_${peer}_down")"
    done >"$dir/$label.bytes"
    # Only what the figures need: the peers' state also holds the tokens and
    # assertions they took in.
    # Behind a relay the handshakes that count are the relay's with the agent.
    curl -s "http://127.0.0.1:$CONTROL_PORT/control/state" | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{const j=JSON.parse(s);
        const fs=require("node:fs"), relay=process.argv[1];
        const hs=fs.existsSync(relay)?fs.readFileSync(relay,"utf8").trim().split("\n").filter(Boolean).map(l=>JSON.parse(l)):j.tls_handshakes;
        console.log(JSON.stringify({submissions:j.submissions.map(x=>({kind:x.kind,status:x.status})),
            token_requests:j.oidc_requests.filter(r=>r.path.endsWith("/token")).length,tls_handshakes:hs}))})' "$dir/relay.log" >"$dir/$label.state"
    [[ ${#callgrind[@]} -eq 0 ]] || callgrind_control -d "$label" "$agent_pid" >/dev/null
}

# submissions KIND: how many submissions of KIND the peers received.
submissions() {
    curl -s "http://127.0.0.1:$CONTROL_PORT/control/state" |
        node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s).submissions.filter(x=>process.argv[1]==="any"||x.kind===process.argv[1]).length))' "$1"
}

# wait_for KIND COUNT SECONDS: waits until the peers hold COUNT submissions
# of KIND (any: all kinds); fails when the agent ends or time runs out.
wait_for() {
    local deadline=$((SECONDS + $3))
    while ((SECONDS < deadline)); do
        kill -0 "$agent_pid" 2>/dev/null || return 1
        [[ $(submissions "$1") -ge $2 ]] && return 0
        sleep 0.5
    done
    return 1
}

# start_relay CASE DIR: a TLS front (bench/tls_relay.py) for each of the
# peers' ports, the agent's connections to them sent to it (the relay's own
# are marked and pass), and the bytes counted on the fronts' ports. Sets
# relay_pid.
start_relay() {
    local c="${1//-/_}" dir="$2" peer port front
    python3 "$root/bench/tls_relay.py" "$dir/tls/server-chain.pem" "$dir/tls/server-key.pem" \
        "$dir/relay.log" "$relay_mark" "oidc:$OIDC_PORT" "stats:$STATS_PORT" >"$dir/relay.out" 2>"$dir/relay.err" &
    relay_pid=$!
    for _ in $(seq 1 50); do grep -q '^ready$' "$dir/relay.out" 2>/dev/null && break; sleep 0.1; done
    grep -q '^ready$' "$dir/relay.out" || { echo "wire $1: the TLS relay did not start" >&2; cat "$dir/relay.err" >&2; return 1; }
    : >"$dir/relay.log"
    while read -r peer port front; do
        [[ "$peer" = ready ]] && break
        nft add rule inet "$table" nat oif lo meta mark != "$relay_mark" tcp dport "$port" redirect to :"$front"
        count_port "$1" "$peer" "$front"
    done <"$dir/relay.out"
}

# run_case CASE: one agent against its own peers; writes DIR/result.json.
run_case() {
    local name="$1" dir="$tmp/$1" which="${1%%-*}"
    # The agent's clock runs ahead of the provider's by (SPEED - 1) times the
    # time elapsed: its assertions are accepted a day either way.
    local peers_opts=(--clock-tolerance 86400 --https --tls-chain)
    mkdir -p "$dir/state" "$dir/bin"
    chmod 0700 "$dir/state"
    case "$name" in
        *-notickets) peers_opts+=(--tls-no-tickets) ;;
        *-renew) ;;
        *-1cert) peers_opts=(--clock-tolerance 86400 --https --tls-session-timeout "$session_s") ;;
        *) peers_opts+=(--tls-session-timeout "$session_s") ;;
    esac
    peers_pid=""
    agent_pid=""
    relay_pid=""
    # A subshell does not keep its parent's traps: stopped by the parent, it
    # still stops its own agent, relay and peers.
    trap 'stop_started "$agent_pid" "$relay_pid" "$peers_pid"' EXIT
    trap 'exit 143' TERM
    local_peers_start "wire $name" "$root" "$dir" "${peers_opts[@]}"
    # Behind the relay the agent runs without callgrind: the relay loses the
    # first request of a client as slow as one under valgrind (curl too; not
    # found yet), so those cases give bytes and handshakes, not instructions.
    callgrind=(valgrind --tool=callgrind --callgrind-out-file="$dir/callgrind.out")
    if [[ "$name" = *-renew ]]; then
        callgrind=()
        start_relay "$name" "$dir"
    else
        count_port "$name" oidc "$OIDC_PORT"
        count_port "$name" stats "$STATS_PORT"
    fi
    # A fixed inventory, so every case sends the same one.
    printf '#!/bin/sh\necho "Listing..."\necho "adduser/stable,now 3.134 all [installed]"\n' >"$dir/bin/apt"
    chmod +x "$dir/bin/apt"
    mkdir -p "$dir/dpkg/updates"
    printf 'Package: adduser\nVersion: 3.134\n\n' >"$dir/dpkg/status"
    (cd "$dir" && exec env -i \
        PATH="$dir/bin:/usr/bin:/bin" \
        DEVICE_CONFIG_PATH="$DEVICE_CONFIG_PATH" \
        PRIVATE_KEY_PATH="$PRIVATE_KEY_PATH" \
        ZELVO_LOG=info \
        STATE_DIRECTORY="$dir/state" \
        DPKG_ADMINDIR="$dir/dpkg" \
        SSL_CERT_FILE="$CA_BUNDLE" \
        OPENSSL_CONF="$tmp/openssl-empty.cnf" \
        LD_PRELOAD="$faketime_lib" FAKETIME="+0 x$speed" \
        "${callgrind[@]}" "${binary[$which]}" >"$dir/agent.out" 2>"$dir/agent.err") &
    agent_pid=$!
    local period_s=$(((300 + speed - 1) / speed))
    if ! wait_for any 3 240; then
        echo "wire $name: start-up did not end (agent log: $dir/agent.err)" >&2
        tail -n 20 "$dir/agent.err" >&2
        return 1
    fi
    sleep 3
    snapshot "$name" "$dir" startup
    local k
    for ((k = 1; k <= cycles; k++)); do
        if ! wait_for performance $((1 + k)) $((period_s * 2 + 60)); then
            echo "wire $name: performance cycle $k did not come" >&2
            tail -n 20 "$dir/agent.err" >&2
            return 1
        fi
        sleep 3
        snapshot "$name" "$dir" "cycle$k"
    done
    node "$root/bench/wire_figures.mjs" result "$dir" "$name" "$cycles" >"$dir/result.json"
}

echo "wire: cases ${cases[*]}, $cycles cycles each at x$speed (about $(((300 * (cycles + 1) / speed + 120) / 60)) min)" >&2
for c in "${cases[@]}"; do
    case "$c" in old | new | old-notickets | new-notickets | old-1cert | old-renew | new-renew) ;; *)
        echo "wire: no case $c" >&2
        exit 2
        ;;
    esac
    run_case "$c" &
    case_pids+=($!)
done
failed=0
for pid in "${case_pids[@]}"; do wait "$pid" || failed=1; done
case_pids=()
results=("$tmp"/*/result.json)
[[ -e "${results[0]}" ]] || { echo "wire: no case gave figures" >&2; exit 1; }
node "$root/bench/wire_figures.mjs" table "${results[@]}"
exit "$failed"
