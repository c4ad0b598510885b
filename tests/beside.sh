#!/usr/bin/env bash
# Runs a command that mostly waits (an end-to-end suite waiting for the
# agent's real ticks) beside others that keep the processors busy (builds),
# so that the waiting costs no time of its own. The busy commands run one
# after another at a lower priority, so that the waiting one's agents and
# peers are served first. The waiting command's output goes to LOG and is
# shown once it ends; it is always waited for, never cut short, so that it
# stops what it started itself. Fails when any of them failed.
#
# Usage: tests/beside.sh LOG WAITING_COMMAND BUSY_COMMAND...
#   each command one shell text, run with bash -c
set -uo pipefail
log=${1:?usage: beside.sh LOG WAITING_COMMAND BUSY_COMMAND...}
waiting=${2:?usage: beside.sh LOG WAITING_COMMAND BUSY_COMMAND...}
shift 2

bash -c "$waiting" >"$log" 2>&1 &
waiting_pid=$!
status=0
for busy in "$@"; do
    nice -n 10 bash -c "$busy" || {
        status=$?
        break
    }
done
waiting_status=0
wait "$waiting_pid" || waiting_status=$?
echo "== $waiting"
cat "$log"
if [ "$waiting_status" -ne 0 ]; then
    echo "FAIL: '$waiting' ended with status $waiting_status"
    exit "$waiting_status"
fi
exit "$status"
