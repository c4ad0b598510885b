#!/usr/bin/env bash
# Shows the packaged service at work under a real systemd: boots a minimal
# Debian container of the package's suite (systemd-nspawn) and installs the
# .deb there.
#
# With --quick it shows only what each package must pass on each suite, in a
# few minutes: the installed unit is enabled and the program's --version
# names the package's upstream version; with a throw-away device of the
# local test peers enrolled, `systemctl start` returns once the agent is
# ready, before its first request; the inventory, the properties and the
# performance figures arrive at the peers; the start logged no warning about
# the key systemd handed over, and a warning about the Debian release only
# when the package was built for another suite than the container's (a
# device upgraded to the next release: give SUITE); an agent that is stopped (SIGSTOP)
# is ended by the watchdog and started again, ready again, while a healthy
# one is left running. Each step with its timing, and the total at the end.
#
# Without it, the whole check: it checks that the enabled unit is skipped
# while the machine is not enrolled, enrols a throw-away device of the local
# test peers (over HTTPS, with a CA made for the run), sets ZELVO_LOG, the
# proxy and that CA in /etc/default/zelvo-system-stats, starts the unit and
# waits until the statistics service has received the packages, the specs and
# the performance figures, through the proxy. Then it rates the unit with
# systemd-analyze inside the container, and shows the service manager's side:
# `systemctl start` returns as soon as the agent is ready, before its first
# request, `systemctl status` shows the agent's status line. The unit has
# made its state folder; during an outage of the statistics service a
# performance record is kept in the outbox file there, survives `systemctl
# restart` and is delivered with its first created_at at the next tick once
# the service answers again. The device key is then sealed to the container
# with systemd-creds (its host key: the container has no TPM) and handed over
# by the packaged drop-in; the submissions go through with it, and the sealed
# file does not open with another host key. The rest of the run uses the
# sealed key: `journalctl -p err` shows a failing cycle's error line (the
# statistics service stopped answering), and an agent that is stopped
# (SIGSTOP) is ended by the watchdog and started again. Then it boots the
# container again twice, once with the provider unreachable and once with a
# 600-s start splay: each boot finishes within seconds, the status line says
# what the agent waits for, and the first submissions go through once the
# provider is back or the splay is over. Last, a discovery that hangs is ended
# by its own limit and the service is restarted. Each with its timing.
#
# At the end, and on any failure, it powers the container off and stops the
# peers and the proxy it started. Checks of different suites may run at the
# same time (each root, work folder and port is their own); a root already
# booted by another check is refused.
#
# Usage: bash packaging/check-in-container.sh [--quick] DEB [SUITE [ROOT]]
#   DEB    the package (`make deb` prints its path)
#   SUITE  the container's Debian suite (packaging/suites); by default (or
#          with "-") the package's own, found from its version's suffix
#          (~deb12u1: bookworm)
#   ROOT   the container's root folder; made with debootstrap when missing
#          (default /var/lib/zelvo-system-stats-check/root-SUITE, the upgrade
#          check's too), kept for reuse. It is booted as root, so it and the
#          folder that holds it must be root's alone: a folder another user
#          owns or may write is refused (in a folder anyone may create entries
#          in, such as /var/tmp, a user could have made it first and put a
#          system of their own there).
# Needs root, systemd-nspawn and debootstrap (`scripts/deps.sh container`),
# node and the test peers' packages (`make deps`). The whole check takes about
# 20 minutes, most of it waiting for the watchdog, the splay, the outbox's
# next performance period (300 s) and the restarts; --quick about one and a
# half.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: check-in-container.sh [--quick] DEB [SUITE [ROOT]]"
quick=no
if [ "${1:-}" = --quick ]; then
    quick=yes
    shift
fi
deb=$(realpath "${1:?$usage}")
package=zelvo-system-stats
# shellcheck source=packaging/container-lib.sh
source "$src/packaging/container-lib.sh"

[ "$(id -u)" -eq 0 ] || fail "needs root"
for tool in systemd-nspawn debootstrap nsenter node flock; do
    command -v "$tool" >/dev/null || fail "$tool is not installed"
done

# The suite whose suffix the package's version carries.
suite=${2:--}
[ "$suite" != - ] || suite=$(package_suite "$deb")
suite_load "$suite" || exit 1
root=${3:-/var/lib/zelvo-system-stats-check/root-$suite}

run_t0=$(now_ms)
work=$(mktemp -d)
proxy_pid=""
stop() {
    container_stop
    if [ -n "$proxy_pid" ]; then
        kill "$proxy_pid" 2>/dev/null || true
        wait "$proxy_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap stop EXIT
trap 'exit 130' INT TERM HUP

root_folder "$suite"
boot
echo "Container up: Debian $SUITE_RELEASE ($suite), $(in_container systemctl --version | head -n 1), booted in $boot_ms ms"

# A run that stopped half-way may have left its package and device behind.
in_container dpkg --purge $package >/dev/null 2>&1 || true
forget_device

t0=$(now_ms)
cp "$deb" "$root/root/$package.deb"
in_container dpkg -i "/root/$package.deb" >/dev/null
[ "$(in_container systemctl is-enabled $package)" = enabled ] || fail "the unit is not enabled"
echo "ok: $(dpkg-deb -f "$deb" Package Version | paste -sd ' ' | sed 's/Package: //; s/ Version: / /') installed and enabled in $(since_ms "$t0") ms"
# The program's version is the package's: both come from debian/changelog.
# The suite the package was built for (empty when its version names none),
# and the upstream version its program names: the version without that
# suite's suffix.
deb_suite=$( (package_suite "$deb") 2>/dev/null || true)
upstream=$(dpkg-deb -f "$deb" Version)
[ -z "$deb_suite" ] || upstream=$(suite_load "$deb_suite" && echo "${upstream%"$SUITE_SUFFIX"}")
version_line=$(in_container /usr/bin/$package --version)
[ "$version_line" = "$package $upstream" ] || fail "--version says '$version_line', the package is $upstream"
echo "ok: --version says '$version_line'"

# What the agent said at its start since T0 (ms): no warning about the key
# systemd handed over in the service's credentials folder (mode 0440 from
# systemd 257 on: no one else can read it there), and a warning about the
# release exactly when the package's suite is not the container's (a device
# upgraded to the next release that still has the previous one's build),
# once, with the apt source's line to change.
check_startup_warnings() {
    local lines key_mode release_lines
    lines=$(in_container journalctl -b -u $package --no-pager -o cat --since=@$(($1 / 1000)))
    key_mode=$(in_container stat -c '%a %U:%G' /run/credentials/$package.service/private.pem 2>/dev/null ||
        echo "not visible")
    ! grep -q 'is open to more than its owner' <<<"$lines" ||
        fail "a warning about the key systemd handed over (mode $key_mode):"$'\n'"$(grep 'is open to more' <<<"$lines")"
    release_lines=$(grep 'This agent is the build for Debian' <<<"$lines" || true)
    if [ -z "$deb_suite" ] || [ "$deb_suite" = "$suite" ]; then
        [ -z "$release_lines" ] || fail "a release warning on its own release: $release_lines"
        echo "ok: no warning at start-up about the key handed over (mode $key_mode) or the release"
        return
    fi
    release_warning_once "$release_lines" "$deb_suite" "$suite" ||
        fail "no single release warning naming $deb_suite, $suite and the line to change:"$'\n'"$lines"
    echo "ok: no warning about the key handed over (mode $key_mode); the $deb_suite build on $suite warned once:"
    echo "$release_lines"
}

# Starts the enrolled agent: Type=notify, so `systemctl start` returns once the
# agent is ready, before its first request; the first submissions follow.
# Prints both times.
start_enrolled() {
    local mark t0 start_ms
    mark=$(log_mark)
    t0=$(now_ms)
    in_container systemctl start $package
    start_ms=$(since_ms "$t0")
    [ "$(unit_value ActiveState)" = active ] || fail "the unit is not active after systemctl start"
    submissions_since "$mark" 60 || fail "the first submissions did not arrive"
    echo "ok: systemctl start returned after $start_ms ms (READY); the inventory, the properties and the figures arrived after $(since_ms "$t0") ms"
    check_startup_warnings "$t0"
}

# The unit's lines since T0 (ms), each with the seconds after T0.
unit_journal_since() {
    in_container journalctl -b -u $package --no-pager -o short-unix --since=@$(($1 / 1000)) |
        grep -E "$2" |
        awk -v t0="$1" '{ printf "+%.1f s %s\n", $1 - t0 / 1000, substr($0, index($0, $2)) }'
}
# The times (the peers' monotonic ms) of the token requests since the Nth.
token_requests_since() {
    node -e '
fetch(process.argv[1]).then((r) => r.json()).then((s) => {
  for (const r of s.oidc_requests.filter((r) => r.path === "/oidc/token").slice(Number(process.argv[2]))) console.log(Math.round(r.at));
});' "http://127.0.0.1:$CONTROL_PORT/control/state" "$1"
}
# Waits up to SECONDS for COUNT token requests since the Nth (N COUNT SECONDS).
token_requests_reach() {
    for _ in $(seq $(($3 * 2))); do
        [ "$(token_requests_since "$1" | wc -l)" -ge "$2" ] && return 0
        sleep 0.5
    done
    return 1
}
# Fails unless the interval of S seconds lies within [LOW, HIGH] (S LOW HIGH WHAT).
interval_within() {
    awk -v s="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(s >= lo && s <= hi) }' ||
        fail "$4: $1 s, not within $2 to $3 s"
}

# Restarts back off. The provider's token endpoint answers 503: each start
# fails at its first token request, and the provider sees those requests
# 30 s apart, then 60 to 75 s, then 120 to 150 s (the agent's jitter, the
# start itself on top): systemd waits its 30 s each time and the agent
# waits the rest, ready and with the watchdog fed. The start after the
# outage gets through and removes the record. Then the agent is killed with
# the provider failing again: its next request comes 30 s later, the count
# started over. Prints each interval, and the journal's starts with their
# times.
restart_backoff_check() {
    local record=/var/lib/private/$package/restart-backoff first t0 times intervals i prev
    first=$(token_requests_since 0 | wc -l)
    control token-outage '{"on":true}'
    t0=$(now_ms)
    in_container systemctl restart $package # by hand: systemd's own count starts over
    token_requests_reach "$first" 3 $((30 + 38 + 75 + 30)) || fail "the failing starts did not come"
    [ -f "$root$record" ] || fail "no restart record $record after failed starts"
    in_container cat "$record"
    control token-outage '{"on":false}'
    local mark
    mark=$(log_mark)
    submissions_since "$mark" $((150 + 60)) || fail "the start after the outage did not get through"
    [ ! -e "$root$record" ] || fail "the restart record is still there after a good start"
    times=$(token_requests_since "$first")
    intervals=()
    prev=""
    for i in $times; do
        [ -z "$prev" ] || intervals+=("$(awk -v a="$prev" -v b="$i" 'BEGIN { printf "%.1f", (b - a) / 1000 }')")
        prev=$i
    done
    echo "--- the provider's token requests, seconds after the one before: ${intervals[*]:0:3}"
    echo "--- the unit's starts (seconds after the outage began):"
    unit_journal_since "$t0" 'Started|Scheduled restart|Waiting [0-9]+ ms before the first request'
    interval_within "${intervals[0]}" 29 45 "the first interval after a failed start"
    interval_within "${intervals[1]}" 58 85 "the second interval"
    interval_within "${intervals[2]}" 118 160 "the third interval (the start that got through)"
    echo "ok: restarts backed off: ${intervals[0]} s, ${intervals[1]} s, ${intervals[2]} s between the provider's token requests; the good start removed the record"

    # Killed after a good start, with the provider failing again: the time
    # from the kill to the provider's next token request.
    local before pid after_kill
    before=$(token_requests_since 0 | wc -l)
    control token-outage '{"on":true}'
    pid=$(unit_value MainPID)
    t0=$(now_ms)
    in_container sh -c "kill -KILL $pid"
    token_requests_reach "$before" 1 120 || fail "no start after the kill"
    after_kill=$(awk -v ms="$(since_ms "$t0")" 'BEGIN { printf "%.1f", ms / 1000 }')
    control token-outage '{"on":false}'
    echo "--- after the kill (seconds after it):"
    unit_journal_since "$t0" 'Started|Scheduled restart|Waiting [0-9]+ ms before the first request'
    interval_within "$after_kill" 29 45 "the first request after a kill that followed a good start"
    echo "ok: after a good start the pause is 30 s again: the first request came $after_kill s after the kill"
    # By hand: the agent still waits what is left of its own back-off.
    mark=$(log_mark)
    in_container systemctl restart $package
    submissions_since "$mark" $((38 + 60)) || fail "the agent did not get through after the kill"
}

if [ "$quick" = yes ]; then
    t0=$(now_ms)
    start_peers
    echo "ok: the peers started and the device enrolled in $(since_ms "$t0") ms"
    start_enrolled

    # The watchdog. The packaged WatchdogSec= (300 s) and RestartSec= (30 s)
    # would make this step wait over five minutes; the agent pings at half of
    # whatever WATCHDOG_USEC systemd hands it, so a drop-in made here shortens
    # both for this step only, and goes again afterwards. A healthy agent must
    # then run through several such periods untouched; a stopped one (SIGSTOP)
    # must be ended by the watchdog and started again.
    watchdog_s=10
    dropin=/etc/systemd/system/$package.service.d/check-watchdog.conf
    install -D -m 0644 /dev/stdin "$root$dropin" <<DROPIN
[Service]
WatchdogSec=${watchdog_s}s
RestartSec=1s
DROPIN
    in_container systemctl daemon-reload
    t0=$(now_ms)
    in_container systemctl restart $package
    [ "$(unit_value WatchdogUSec)" = "${watchdog_s}s" ] || fail "the drop-in's WatchdogSec= is not in force: $(unit_value WatchdogUSec)"
    pid=$(unit_value MainPID)
    restarts=$(unit_value NRestarts)
    ping_us=$(unit_value WatchdogTimestampMonotonic)
    sleep $((watchdog_s * 3))
    [ "$(unit_value MainPID)" = "$pid" ] && [ "$(unit_value NRestarts)" = "$restarts" ] &&
        [ "$(unit_value ActiveState)" = active ] ||
        fail "the healthy agent did not stay up under a ${watchdog_s}-s watchdog:"$'\n'"$(in_container journalctl -b -u $package --no-pager -n 20)"
    [ "$(unit_value WatchdogTimestampMonotonic)" -gt "$ping_us" ] || fail "the healthy agent did not feed the watchdog"
    ! in_container journalctl -b -u $package --no-pager --since=@$((t0 / 1000)) | grep -q 'Watchdog timeout' ||
        fail "the watchdog ended the healthy agent"
    echo "ok: under WatchdogSec=${watchdog_s}s the healthy agent fed the watchdog and ran untouched for $(since_ms "$t0") ms"

    t0=$(now_ms)
    in_container sh -c "kill -STOP $pid" # the shell's own kill: the minimal root has no kill program
    # WatchdogSec=, RestartSec= and a start-up, with room to spare.
    for _ in $(seq $(((watchdog_s + 60) * 4))); do
        new_pid=$(unit_value MainPID)
        [ "$new_pid" != "$pid" ] && [ "$new_pid" != 0 ] && [ "$(unit_value ActiveState)" = active ] && break
        sleep 0.25
    done
    back_ms=$(since_ms "$t0")
    [ "$(unit_value NRestarts)" -gt "$restarts" ] && [ "$(unit_value ActiveState)" = active ] ||
        fail "the stopped agent was not restarted"
    in_container journalctl -b -u $package --no-pager --since=@$((t0 / 1000)) | grep -q 'Watchdog timeout' ||
        fail "the watchdog did not end the stopped agent"
    echo "ok: the stopped agent was ended by the watchdog and ready again after $back_ms ms"
    rm -f "$root$dropin"
    in_container systemctl daemon-reload
    # The running agent keeps the watchdog it was started with; the unit's
    # next start has the packaged one.
    ! grep -q -F "$dropin" <<<"$(unit_value DropInPaths)" || fail "the drop-in $dropin is still in force"

    t0=$(now_ms)
    restart_backoff_check
    echo "ok: the restart back-off checked in $(since_ms "$t0") ms"

    in_container systemctl stop $package
    in_container dpkg --purge $package >/dev/null
    forget_device
    echo "ok: purged; $package on Debian $SUITE_RELEASE ($suite) passed the quick check in $(since_ms "$run_t0") ms in all"
    exit 0
fi

# Not enrolled yet: the unit is enabled but skipped, not failed.
in_container systemctl start $package
result=$(in_container systemctl show $package -p ConditionResult -p ActiveState -p Result)
grep -qx 'ConditionResult=no' <<<"$result" && grep -qx 'Result=success' <<<"$result" ||
    fail "without an identity file the unit should be skipped:"$'\n'"$result"
echo "ok: skipped while not enrolled"

# A proxy that logs the tunnels it opens: in "tunnel" mode it opens the tunnels asked for; in "void" mode
# it takes connections in and never answers, as a network whose far side is
# down: the provider is unreachable.
cat >"$work/proxy.js" <<'PROXY'
const http = require("node:http");
const net = require("node:net");
const [mode, port] = process.argv.slice(2);
const server = mode === "void" ? net.createServer(() => {}) : http.createServer((req, res) => { res.writeHead(405); res.end(); });
server.on("connect", (req, client, head) => {
  const [host, port] = req.url.split(":");
  const upstream = net.connect(Number(port), host, () => {
    console.log(`PROXY CONNECT ${req.url}`);
    client.write("HTTP/1.1 200 Connection Established\r\n\r\n");
    upstream.write(head);
    upstream.pipe(client);
    client.pipe(upstream);
  });
  upstream.on("error", () => client.destroy());
  client.on("error", () => upstream.destroy());
});
server.listen(Number(port), "127.0.0.1", () => console.log(`PORT ${server.address().port}`));
PROXY
# Starts the proxy in MODE on PORT (0: any), and sets proxy_port.
start_proxy() {
    node "$work/proxy.js" "$1" "$2" >>"$work/proxy.log" 2>&1 &
    proxy_pid=$!
    proxy_port=""
    for _ in $(seq 150); do
        proxy_port=$(sed -n 's/^PORT //p' "$work/proxy.log" | tail -n 1)
        [ -n "$proxy_port" ] && break
        sleep 0.2
    done
    [ -n "$proxy_port" ] || fail "the proxy did not start:"$'\n'"$(cat "$work/proxy.log")"
}
stop_proxy() {
    kill "$proxy_pid" 2>/dev/null || true
    wait "$proxy_pid" 2>/dev/null || true
    proxy_pid=""
    # The next proxy's port line is the only one.
    sed -i '/^PORT /d' "$work/proxy.log"
}
# The peers, reached through the proxy.
start_proxy tunnel 0
start_peers "HTTPS_PROXY=http://127.0.0.1:$proxy_port"

start_enrolled
echo "--- the statistics service received:"
grep '^\[stats-service\]' "$work/peers.log" || true
echo "--- the proxy forwarded:"
grep '^PROXY' "$work/proxy.log" || true
echo "--- the journal:"
in_container journalctl -b -u $package --no-pager -n 20 || true
grep -q "CONNECT 127.0.0.1:$STATS_PORT" "$work/proxy.log" || fail "the submissions did not go through the proxy"
[ "$(in_container systemctl show $package -p DynamicUser --value)" = yes ] || fail "not a dynamic user"
echo "ok: the sandboxed service listed the packages, read its credentials and the CA, and submitted over HTTPS through the proxy"
in_container systemd-analyze security $package --no-pager | tail -n 1

# The status line, as `systemctl status` shows it.
status_text=$(unit_value StatusText)
date_time='[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
grep -q -E "^last submissions \(UTC\): packages $date_time, performance $date_time, specs $date_time; inventory: [0-9]+ packages; waiting performance records: 0; last error: none$" <<<"$status_text" ||
    fail "unexpected status line: $status_text"
in_container systemctl status $package --no-pager | grep -F "Status: \"$status_text\"" ||
    fail "systemctl status does not show the status line"
echo "ok: systemctl status shows the status line"

# The state folder: systemd made it for the dynamic user (StateDirectory=),
# in /var/lib/private, with the link the agent is given; no outbox file while
# every submission went through.
state_dir=/var/lib/private/$package
outbox=$state_dir/outbox
[ -d "$root$state_dir" ] || fail "the unit has no state folder $state_dir"
[ "$(stat -c %a "$root$state_dir")" = 700 ] || fail "$state_dir has mode $(stat -c %a "$root$state_dir"), not 700"
[ -L "$root/var/lib/$package" ] && [ "$(in_container readlink -f /var/lib/$package)" = "$state_dir" ] ||
    fail "/var/lib/$package is no link to $state_dir"
[ ! -e "$root$outbox" ] || fail "an outbox file while every submission went through"
in_container ls -ld "/var/lib/$package" "$state_dir"
echo "ok: the unit made its state folder $state_dir (mode 0700) and the link /var/lib/$package; no outbox file"

# An outage of the statistics service: it answers 503 to the next two
# performance records, those of two start-ups. The first is kept in the
# outbox file; it is still there after `systemctl restart` (the second is
# kept beside it), and the restarted agent's next tick, one performance
# period (300 s) after its start, delivers both, each with the created_at of
# its first attempt, once the service answers again.
outage_seq=$(submission_count)
control fail '{"path":"/v1/a/stats/performance","count":2,"status":503}'
mark=$(log_mark)
t0=$(now_ms)
in_container systemctl restart $package
answers_since "$mark" performance 503 1 90 || fail "the restarted agent's first performance record was not refused"
waiting_records_are 1 10 || fail "the status line does not count the kept record: $(unit_value StatusText)"
[ -f "$root$outbox" ] || fail "no outbox file $outbox"
first=$(performance_records "$outage_seq" | awk '$1 == 503 { print $2; exit }')
[ -n "$first" ] || fail "the peers recorded no refused performance record"
grep -q -a -F "$first" "$root$outbox" || fail "the outbox file does not hold the record of $first"
in_container ls -l "$outbox"
echo "ok: the record of $first refused (503) and kept after $(since_ms "$t0") ms: the outbox file is there, the status line says \"waiting performance records: 1\""

mark=$(log_mark)
t0=$(now_ms)
in_container systemctl restart $package
answers_since "$mark" performance 503 1 90 || fail "the agent restarted during the outage did not submit its first record"
waiting_records_are 2 10 || fail "the kept record did not survive the restart: $(unit_value StatusText)"
grep -q -a -F "$first" "$root$outbox" || fail "after the restart the outbox file does not hold the record of $first"
echo "ok: after systemctl restart the record of $first is still kept, with the restarted agent's own (503 too): \"waiting performance records: 2\" after $(since_ms "$t0") ms"

# The service answers again; the next tick comes one period after the start.
mark=$(log_mark)
answers_since "$mark" performance 201 3 $((300 + 60)) ||
    fail "the kept records were not delivered at the next tick:"$'\n'"$(performance_records "$outage_seq")"
waiting_records_are 0 10 || fail "records still wait after the delivery: $(unit_value StatusText)"
delivered_ms=$(since_ms "$t0")
for _ in $(seq 20); do
    [ -e "$root$outbox" ] || break
    sleep 0.25
done
[ ! -e "$root$outbox" ] || fail "the outbox file is still there after the delivery"
echo "--- the performance records the statistics service received since the outage began (status, created_at):"
performance_records "$outage_seq" | tee "$work/outage.txt"
while read -r created_at; do
    [ "$(grep -c -x -F "201 $created_at" "$work/outage.txt")" -eq 1 ] ||
        fail "the record of $created_at was not delivered once with its first created_at"
done < <(awk '$1 == 503 { print $2 }' "$work/outage.txt")
echo "ok: once the service answered again, the next tick delivered both kept records with their first created_at, $delivered_ms ms after the restart; the outbox file is gone"

# The key file sealed to this machine: systemd-creds encrypts it with the
# container's host key (it has no TPM: --with-key=host, as the manual page
# says for such a machine), the plain file is shredded, and the packaged
# drop-in hands the agent the key that systemd decrypts as the service
# starts. The drop-in is the same for host and host+tpm2: only the encrypt
# command differs. The rest of the run uses the sealed key.
key=/root/.local/share/kelto-device-identity/private.pem
sealed=/etc/kelto-device-identity/private.pem.cred
t0=$(now_ms)
[ -e "$root/var/lib/systemd/credential.secret" ] && had_host_key=yes || had_host_key=no
in_container systemd-creds encrypt --with-key=host --name=private.pem "$key" "$sealed"
in_container shred -u "$key"
[ ! -e "$root$key" ] || fail "the plain key file is still there"
[ -f "$root/var/lib/systemd/credential.secret" ] || fail "systemd-creds made no host key"
grep -q -a 'PRIVATE KEY' "$root$sealed" && fail "the sealed file holds the key in the clear"
install -D -m 0644 "$root/usr/share/doc/$package/examples/sealed-key.conf" \
    "$root/etc/systemd/system/$package.service.d/sealed-key.conf"
in_container systemctl daemon-reload
# systemd 252 shows no credential settings ("[unprintable]"): the drop-in
# in force, and the plain file gone, say where the key comes from.
grep -q -F "/etc/systemd/system/$package.service.d/sealed-key.conf" <<<"$(unit_value DropInPaths)" ||
    fail "the drop-in is not in force: $(unit_value DropInPaths)"
mark=$(log_mark)
in_container systemctl restart $package
submissions_since "$mark" 60 || fail "no submissions with the sealed key"
in_container ls -l "$sealed"
in_container systemctl cat $package | sed -n '/sealed-key.conf/,$p' | grep -E '^# /etc/|^LoadCredential'
echo "ok: the key sealed with systemd-creds (host key), the plain file shredded, the drop-in installed: the submissions went through, signed with the key systemd decrypted for the agent, $(since_ms "$t0") ms in all"

# A copy of the sealed file on another machine: one whose host key differs,
# shown as this container in a mount namespace of its own where
# /var/lib/systemd is empty and `systemd-creds setup` makes a new host key.
# On this machine the same command opens it, and gives the very key.
t0=$(now_ms)
digest=$(sha256sum <"$work/private.pem" | cut -d ' ' -f 1)
[ "$(in_container sh -c "systemd-creds decrypt --name=private.pem $sealed - | sha256sum" | cut -d ' ' -f 1)" = "$digest" ] ||
    fail "this machine does not open its own sealed key"
if refusal=$(in_container unshare --mount sh -c "mount -t tmpfs -o mode=0700 tmpfs /var/lib/systemd &&
    systemd-creds setup >/dev/null && test -f /var/lib/systemd/credential.secret &&
    systemd-creds decrypt --name=private.pem $sealed /var/lib/systemd/private.pem" 2>&1); then
    fail "a machine with another host key opened the sealed key"
fi
grep -q -i 'decrypt' <<<"$refusal" || fail "the other machine failed, but not at decrypting: $refusal"
echo "--- systemd-creds decrypt with another host key:"
echo "$refusal"
echo "ok: this machine opens the sealed file (the same key); with another host key it cannot, $(since_ms "$t0") ms"

# The statistics service stops answering: the restarted agent's first
# submissions run into their time limit, and their error lines are found by
# priority (the inventory's 30 s come first, so up to about 70 s). The restart
# itself does not wait for them.
stats_paths=(/v1/a/stats/software /v1/a/stats/properties /v1/a/stats/performance)
for path in "${stats_paths[@]}"; do control hang "{\"path\":\"$path\",\"on\":true}"; done
t0=$(now_ms)
in_container systemctl restart $package
restart_ms=$(since_ms "$t0")
errors=""
for _ in $(seq 240); do
    errors=$(in_container journalctl -b -u $package -p err --no-pager -o cat --since=@$((t0 / 1000)))
    grep -q '\[ERROR\] Failed to submit performance metrics: ' <<<"$errors" && break
    sleep 0.5
done
error_ms=$(since_ms "$t0")
for path in "${stats_paths[@]}"; do control hang "{\"path\":\"$path\",\"on\":false}"; done
echo "--- journalctl -p err:"
echo "$errors"
grep -q -E '^[0-9:]{8} \[ERROR\] Failed to submit performance metrics: .*timed out' <<<"$errors" ||
    fail "journalctl -p err does not show the failed performance cycle"
grep -q -E '\[(DEBUG|INFO|WARN)\]|^<' <<<"$errors" &&
    fail "journalctl -p err shows lines that are no errors, or the priority prefix"
grep -q 'last error: .*Failed to submit' <<<"$(unit_value StatusText)" ||
    fail "the status line does not show the last error: $(unit_value StatusText)"
echo "ok: with the statistics service not answering, the restart took $restart_ms ms and journalctl -p err showed the failed cycle after $error_ms ms"

# A stopped agent feeds no watchdog: systemd ends it and starts it again.
pid=$(unit_value MainPID)
restarts=$(unit_value NRestarts)
t0=$(now_ms)
in_container sh -c "kill -STOP $pid"  # the shell's own kill: the minimal root has no kill program
# WatchdogSec= (300 s), RestartSec= (30 s) and a start-up, with room to spare.
for _ in $(seq 900); do
    new_pid=$(unit_value MainPID)
    [ "$new_pid" != "$pid" ] && [ "$new_pid" != 0 ] && [ "$(unit_value ActiveState)" = active ] && break
    sleep 0.5
done
back_ms=$(since_ms "$t0")
[ "$(unit_value NRestarts)" -gt "$restarts" ] || fail "the stopped agent was not restarted"
echo "--- the unit's journal since the SIGSTOP (seconds after it):"
in_container journalctl -b -u $package --no-pager -o short-unix --since=@$((t0 / 1000)) |
    grep -E 'Watchdog timeout|Killing|Main process exited|Failed with result|Scheduled restart|Started' |
    awk -v t0="$t0" '{ printf "+%.1f s %s\n", $1 - t0 / 1000, substr($0, index($0, $2)) }'
in_container journalctl -b -u $package --no-pager --since=@$((t0 / 1000)) | grep -q 'Watchdog timeout' ||
    fail "the watchdog did not end the stopped agent"
echo "ok: the stopped agent was ended by the watchdog and ready again after $back_ms ms"

# What the boot tells of itself: the state, systemd's "Startup finished"
# line, and the agent's unit as `systemctl status` shows it.
show_boot() {
    local finished
    finished=$(in_container journalctl -b --no-pager -o cat _PID=1 | grep -m 1 'Startup finished' || true)
    echo "--- the boot: is-system-running '$state' after $boot_ms ms; $finished"
    [ -n "$finished" ] || fail "systemd logged no 'Startup finished'"
    [ "$state" = running ] || fail "the boot did not finish running: '$state'"
    in_container systemctl status $package --no-pager -n 0 | sed -n '1,/Status:/p' || true
}
# Waits up to SECONDS for the unit to have been restarted since RESTARTS.
restarted_since() {
    for _ in $(seq $(($2 * 4))); do
        [ "$(unit_value NRestarts)" -gt "$1" ] && return 0
        sleep 0.25
    done
    return 1
}
discovering='^discovering the provider at https://127\.0\.0\.1:[0-9]+/'

# The provider unreachable at boot: the proxy takes connections in and never
# answers. The boot finishes all the same; the agent waits in discovery until
# its limit, fails, and is restarted; once the provider is back, the first
# submissions go through.
power_off
stop_proxy
start_proxy void "$proxy_port"
mark=$(log_mark)
boot
show_boot
status_text=$(unit_value StatusText)
grep -q -E "$discovering" <<<"$status_text" || fail "unexpected status line while the provider is unreachable: $status_text"
echo "ok: provider unreachable: the boot finished after $boot_ms ms, the status line says \"$status_text\""
t0=$(now_ms)
restarted_since 0 120 || fail "the agent was not restarted after its failed discovery"
unit_journal_since "$t0" 'Failed to discover|Main process exited|Failed with result|Scheduled restart|Started'
echo "ok: the failed start-up showed as a failed service, restarted after $(since_ms "$t0") ms"
stop_proxy
start_proxy tunnel "$proxy_port"
t0=$(now_ms)
submissions_since "$mark" 120 || fail "the first submissions did not arrive once the provider was back"
echo "ok: with the provider back, the first submissions arrived after $(since_ms "$t0") ms (the next restart comes up to 30 s later)"

# A start splay of 600 s: the boot does not wait for it, the status line
# tells how long the agent waits, and the first submissions follow the wait.
power_off
echo ZELVO_START_SPLAY=600 >>"$root/etc/default/$package"
mark=$(log_mark)
boot
show_boot
status_text=$(unit_value StatusText)
wait_s=$(sed -n -E 's/^waiting ([0-9]+) s \(start splay\)$/\1/p' <<<"$status_text")
[ -n "$wait_s" ] || fail "unexpected status line during the splay: $status_text"
echo "ok: a 600-s splay: the boot finished after $boot_ms ms, the status line says \"$status_text\""
t0=$(now_ms)
# The splay is a stage of known length: the agent pings the watchdog
# through it (every 150 s), so a splay longer than WatchdogSec= is not taken
# for a hang. Seen only when the draw is long enough to hold a ping.
if [ "$wait_s" -gt 165 ]; then
    ready_us=$(unit_value ActiveEnterTimestampMonotonic)
    sleep 160
    ping_us=$(unit_value WatchdogTimestampMonotonic)
    grep -q -E '^waiting [0-9]+ s \(start splay\)$' <<<"$(unit_value StatusText)" ||
        fail "the splay ended early: $(unit_value StatusText)"
    [ $((ping_us - ready_us)) -ge 140000000 ] || fail "no watchdog ping during the splay"
    echo "ok: during the splay the watchdog was fed, last $(((ping_us - ready_us) / 1000)) ms after READY=1"
fi
submissions_since "$mark" $((wait_s + 60)) || fail "the first submissions did not arrive after the splay"
echo "ok: the first submissions arrived $(since_ms "$t0") ms after the boot, for a wait of $wait_s s"
sed -i '/^ZELVO_START_SPLAY=/d' "$root/etc/default/$package"

# Discovery hangs: the provider takes the request in and never answers. The
# request's own limit (30 s) ends it, start-up fails and the service is
# restarted; the watchdog stays fed while the stage is within its limit.
control hang '{"path":"/oidc/.well-known/openid-configuration","on":true}'
restarts=$(unit_value NRestarts)
t0=$(now_ms)
in_container systemctl restart $package
echo "--- systemctl restart returned after $(since_ms "$t0") ms"
sleep 1
status_text=$(unit_value StatusText)
grep -q -E "$discovering" <<<"$status_text" || fail "unexpected status line while discovery hangs: $status_text"
restarted_since "$restarts" 120 || fail "the agent was not restarted after the hanging discovery"
unit_journal_since "$t0" 'Failed to discover|Watchdog|Main process exited|Failed with result|Scheduled restart|Started'
in_container journalctl -b -u $package --no-pager --since=@$((t0 / 1000)) | grep -q 'Failed to discover OIDC metadata' ||
    fail "the hanging discovery did not end by its own limit"
echo "ok: a hanging discovery was ended by its own limit; the service was restarted after $(since_ms "$t0") ms"
# The agent started again meanwhile waits in discovery too; when the hang
# ends its request is cut, it fails at once and comes back after
# RestartSec= (30 s).
mark=$(log_mark)
control hang '{"path":"/oidc/.well-known/openid-configuration","on":false}'
t0=$(now_ms)
submissions_since "$mark" 120 || fail "the first submissions did not arrive once discovery answered again"
echo "ok: with discovery answering again, the first submissions arrived after $(since_ms "$t0") ms"

# Leave the container as it was: the package purged, the device gone.
in_container systemctl stop $package
in_container dpkg --purge $package >/dev/null
forget_device
# The host key systemd-creds made for the sealed key goes too.
[ "$had_host_key" = yes ] || rm -f "$root/var/lib/systemd/credential.secret"
echo "ok: purged"
