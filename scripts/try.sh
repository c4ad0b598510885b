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

# shellcheck source=scripts/local_peers.sh
source "$root/scripts/local_peers.sh"
local_peers_check try "$root" "$agent"

tmp="$(mktemp -d "${TMPDIR:-/tmp}/zelvo-try.XXXXXX")"
peers_pid=""
tail_pid=""
agent_pid=""

stop() {
    stop_started "$agent_pid" "$tail_pid" "$peers_pid"
    rm -rf "$tmp"
}
trap stop EXIT
trap 'echo; echo "try: stopping"; exit 0' INT TERM

tls_args=()
[[ "${HTTPS:-0}" = 1 ]] && tls_args=(--https)
local_peers_start try "$root" "$tmp" "${tls_args[@]}" --summaries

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
