# shellcheck shell=bash
# Shell functions shared by scripts/try.sh and bench/footprint.sh, which
# source this file: the checks before a run, the local peers (an identity
# provider with the application directory and a statistics service on
# 127.0.0.1, tests/e2e/peers.mjs) and stopping what a script started.

# local_peers_check NAME ROOT AGENT: ends the script with status 1 when the
# agent is not built or the peers' packages are missing.
local_peers_check() {
    local name="$1" root="$2" agent="$3"
    if [[ ! -x "$agent" ]]; then
        echo "$name: $agent is not built (run make build)" >&2
        exit 1
    fi
    if [[ ! -d "$root/tests/e2e/node_modules/oidc-provider" ]]; then
        echo "$name: the local peers' packages are missing (run make deps)" >&2
        exit 1
    fi
}

# local_peers_start NAME ROOT TMP [PEERS_OPTION...]: starts the peers, which
# enrol a throw-away device in TMP (identity file and key), and waits until
# they report their ports. Sets peers_pid and the variables of
# TMP/peers.env (ISSUER, STATS_PORT, CONTROL_PORT, CLIENT_ID,
# DEVICE_CONFIG_PATH, PRIVATE_KEY_PATH, CA_BUNDLE with --https). Their
# output goes to TMP/peers.log and TMP/peers.err. Ends the script with
# status 1 when they do not start.
local_peers_start() {
    local name="$1" root="$2" tmp="$3"
    shift 3
    node "$root/tests/e2e/peers.mjs" --enrol "$tmp" "$@" --ready-file "$tmp/peers.env" \
        >"$tmp/peers.log" 2>"$tmp/peers.err" &
    peers_pid=$!
    for _ in $(seq 1 150); do
        [[ -f "$tmp/peers.env" ]] && break
        if ! kill -0 "$peers_pid" 2>/dev/null; then
            echo "$name: the local peers did not start:" >&2
            cat "$tmp/peers.err" >&2
            exit 1
        fi
        sleep 0.2
    done
    if [[ ! -f "$tmp/peers.env" ]]; then
        echo "$name: the local peers did not report their ports" >&2
        exit 1
    fi
    # shellcheck disable=SC1091
    source "$tmp/peers.env"
}

# stop_started PID...: stops each process this script started, by its PID
# (empty ones are passed over), and waits for it to end.
stop_started() {
    local pid
    for pid in "$@"; do
        [[ -n "$pid" ]] || continue
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}
