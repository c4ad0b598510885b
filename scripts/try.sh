#!/usr/bin/env bash
# `make try`: the agent at work on this machine, against local peers.
#
# Starts an identity provider (with the application directory) and a
# statistics service on 127.0.0.1, enrols a throw-away device (identity file
# and key in a temporary folder), runs the agent in service mode with
# ZELVO_LOG=debug against them and shows each submission as the service
# receives it, until Ctrl-C. Then it stops what it started, by PID, and
# removes the temporary folder.
#
# Usage: bash scripts/try.sh [BUILD_DIR]   (default: build)
#        HTTPS=1 make try: the peers speak TLS with a CA made for the run, which
#        the agent trusts through SSL_CERT_FILE (the system bundle plus that CA)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
[[ "$build" = /* ]] || build="$root/$build"
agent="$build/zelvo-system-stats"

if [[ ! -x "$agent" ]]; then
    echo "try: $agent is not built (run make build)" >&2
    exit 1
fi
if [[ ! -d "$root/tests/e2e/node_modules/oidc-provider" ]]; then
    echo "try: the local peers' packages are missing (run make deps)" >&2
    exit 1
fi

tmp="$(mktemp -d "${TMPDIR:-/tmp}/zelvo-try.XXXXXX")"
peers_pid=""
tail_pid=""
agent_pid=""

stop() {
    local pid
    for pid in "$agent_pid" "$tail_pid" "$peers_pid"; do
        [[ -n "$pid" ]] || continue
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$tmp"
}
trap stop EXIT
trap 'echo; echo "try: stopping"; exit 0' INT TERM

tls_args=()
[[ "${HTTPS:-0}" = 1 ]] && tls_args=(--https)
node "$root/tests/e2e/peers.mjs" --enrol "$tmp" "${tls_args[@]}" --summaries --ready-file "$tmp/peers.env" \
    >"$tmp/peers.log" 2>"$tmp/peers.err" &
peers_pid=$!

for _ in $(seq 1 150); do
    [[ -f "$tmp/peers.env" ]] && break
    if ! kill -0 "$peers_pid" 2>/dev/null; then
        echo "try: the local peers did not start:" >&2
        cat "$tmp/peers.err" >&2
        exit 1
    fi
    sleep 0.2
done
if [[ ! -f "$tmp/peers.env" ]]; then
    echo "try: the local peers did not report their ports" >&2
    exit 1
fi
# shellcheck disable=SC1091
source "$tmp/peers.env"

cat <<EOF
Identity provider   $ISSUER  (directory at ${ISSUER%/oidc}/applications/.well-known)
Statistics service  ${ISSUER%%://*}://127.0.0.1:$STATS_PORT  ("stats-api" in the directory)
Throw-away device   $CLIENT_ID
  identity file     $DEVICE_CONFIG_PATH
  private key       $PRIVATE_KEY_PATH

Starting the agent with ZELVO_LOG=debug. It submits the package inventory,
the performance figures and the system specs at once, then checks the
packages every 60 s and the performance every 300 s. Each submission the
service receives is shown as a [stats-service] line. Ctrl-C stops everything.

EOF

# The service's summaries: everything after the peers' first (ready) line.
tail -n +2 -f "$tmp/peers.log" &
tail_pid=$!

# A clean environment: no proxy variables from the caller's shell may route
# the loopback traffic elsewhere, and no .env of the caller's tree applies.
cd "$tmp"
env -i \
    PATH="$PATH" \
    TERM="${TERM:-dumb}" \
    ${NO_COLOR+NO_COLOR="$NO_COLOR"} \
    DEVICE_CONFIG_PATH="$DEVICE_CONFIG_PATH" \
    PRIVATE_KEY_PATH="$PRIVATE_KEY_PATH" \
    ZELVO_LOG=debug \
    ${CA_BUNDLE:+SSL_CERT_FILE="$CA_BUNDLE"} \
    "$agent" &
agent_pid=$!

status=0
wait "$agent_pid" || status=$?
agent_pid=""
echo
echo "try: the agent ended with status $status"
exit "$status"
