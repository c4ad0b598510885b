#!/usr/bin/env bash
# Shows the packaged service at work under a real systemd: boots a minimal
# Debian 12 container (systemd-nspawn), installs the .deb there, checks that
# the enabled unit is skipped while the machine is not enrolled, enrols a
# throw-away device of the local test peers (over HTTPS, with a CA made for
# the run), sets ZELVO_LOG, the proxy and that CA in
# /etc/default/zelvo-system-stats, starts the unit and waits until the
# statistics service has received the packages, the specs and the performance
# figures, through the proxy. Then it rates the unit with systemd-analyze
# inside the container, and shows the service manager's side: `systemctl
# start` returns only once the first submissions are in, `systemctl status`
# shows the agent's status line, `journalctl -p err` shows a failing cycle's
# error line (the statistics service stopped answering), and an agent that
# is stopped (SIGSTOP) is ended by the watchdog and started again; each with
# its timing. Last it powers the container off and stops the peers and the
# proxy it started.
#
# Usage: bash packaging/check-in-container.sh DEB [ROOT]
#   DEB   the package (`make deb` prints its path)
#   ROOT  the container's root folder; made with debootstrap when missing
#         (default /var/lib/zelvo-system-stats-check/root), kept for reuse.
#         It is booted as root, so it and the folder that holds it must be
#         root's alone: a folder another user owns or may write is refused
#         (in a folder anyone may create entries in, such as /var/tmp, a
#         user could have made it first and put a system of their own there).
# Needs root, systemd-nspawn (systemd-container), debootstrap, node and the
# test peers' packages (`make deps`).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
deb=$(realpath "${1:?usage: check-in-container.sh DEB [ROOT]}")
root=${2:-/var/lib/zelvo-system-stats-check/root}
package=zelvo-system-stats

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
[ "$(id -u)" -eq 0 ] || fail "needs root"

# Refuses a folder that is a link, or that a user other than root owns or
# that group or others may write.
root_only() {
    local folder=$1 owner mode
    [ ! -L "$folder" ] || fail "$folder is a symbolic link"
    owner=$(stat -c %u "$folder")
    mode=$(stat -c %a "$folder")
    [ "$owner" -eq 0 ] || fail "$folder is owned by uid $owner, not by root"
    [ $((8#$mode & 8#022)) -eq 0 ] || fail "$folder may be written by group or others (mode $mode)"
}
if [ -z "${2:-}" ]; then
    install -d -m 0700 "$(dirname "$root")"
fi
[ -d "$(dirname "$root")" ] || fail "$(dirname "$root") is not a folder"
root_only "$(dirname "$root")"
if [ -e "$root" ] || [ -L "$root" ]; then
    root_only "$root"
else
    mkdir -m 0755 "$root" # fails if someone made it since
fi
for tool in systemd-nspawn debootstrap nsenter node; do
    command -v "$tool" >/dev/null || fail "$tool is not installed"
done

if [ ! -x "$root/lib/systemd/systemd" ]; then
    echo "Making a Debian 12 root in $root"
    debootstrap --variant=minbase \
        --include=systemd,systemd-sysv,dbus,libcurl4,libyaml-0-2,libssl3,ca-certificates \
        bookworm "$root" http://deb.debian.org/debian
    echo "$package-check" >"$root/etc/hostname"
fi

work=$(mktemp -d)
nspawn_pid=""
leader=""
peers_pid=""
proxy_pid=""
stop() {
    if [ -n "$nspawn_pid" ]; then
        # Power the container off from inside; a SIGTERM to nspawn is lost when
        # it comes before the container's systemd is ready for it.
        if [ -n "$leader" ]; then
            nsenter -t "$leader" -a systemctl poweroff 2>/dev/null || kill "$nspawn_pid" 2>/dev/null || true
        else
            kill "$nspawn_pid" 2>/dev/null || true
        fi
        wait "$nspawn_pid" 2>/dev/null || true
    fi
    for pid in "$peers_pid" "$proxy_pid"; do
        [ -n "$pid" ] || continue
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap stop EXIT

# Boot the container; it shares the host's network, so it reaches the peers
# on 127.0.0.1.
systemd-nspawn -D "$root" --boot --console=passive --register=no --keep-unit \
    >"$work/nspawn.log" 2>&1 &
nspawn_pid=$!
state=""
for _ in $(seq 100); do
    # The container's PID 1, once nspawn has started it.
    leader=$(ps -o pid= --ppid "$nspawn_pid" | tr -d ' ' | head -n 1 || true)
    if [ -n "$leader" ]; then
        state=$(nsenter -t "$leader" -a systemctl is-system-running 2>/dev/null || true)
        [ "$state" = running ] || [ "$state" = degraded ] && break
    fi
    kill -0 "$nspawn_pid" 2>/dev/null || fail "the container did not boot:"$'\n'"$(cat "$work/nspawn.log")"
    sleep 0.5
done
in_container() { nsenter -t "$leader" -a "$@"; }
[ "$state" = running ] || [ "$state" = degraded ] || fail "the container's systemd is '$state'"
echo "Container up: $(in_container systemd --version | head -n 1)"

# A run that stopped half-way may have left its package and device behind.
forget_device() {
    rm -rf "$root/etc/kelto-device-identity" "$root/root/.local/share/kelto-device-identity" \
        "$root/root/$package.deb" "$root/etc/ssl/$package-check-ca.crt"
}
in_container dpkg --purge $package >/dev/null 2>&1 || true
forget_device

# Install. Not enrolled yet: the unit is enabled but skipped, not failed.
cp "$deb" "$root/root/$package.deb"
in_container dpkg -i "/root/$package.deb" >/dev/null
[ "$(in_container systemctl is-enabled $package)" = enabled ] || fail "the unit is not enabled"
in_container systemctl start $package
result=$(in_container systemctl show $package -p ConditionResult -p ActiveState -p Result)
grep -qx 'ConditionResult=no' <<<"$result" && grep -qx 'Result=success' <<<"$result" ||
    fail "without an identity file the unit should be skipped:"$'\n'"$result"
echo "ok: installed, enabled, skipped while not enrolled"

# The peers with a throw-away device, and a proxy that logs the tunnels it
# opens.
node "$src/tests/e2e/peers.mjs" --enrol "$work" --https --summaries --ready-file "$work/peers.env" \
    >"$work/peers.log" 2>"$work/peers.err" &
peers_pid=$!
node -e '
const http = require("node:http");
const net = require("node:net");
const server = http.createServer((req, res) => { res.writeHead(405); res.end(); });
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
server.listen(0, "127.0.0.1", () => console.log(`PORT ${server.address().port}`));
' >"$work/proxy.log" 2>&1 &
proxy_pid=$!
for _ in $(seq 150); do
    [ -f "$work/peers.env" ] && grep -q '^PORT ' "$work/proxy.log" && break
    sleep 0.2
done
[ -f "$work/peers.env" ] || fail "the peers did not start:"$'\n'"$(cat "$work/peers.err")"
proxy_port=$(sed -n 's/^PORT //p' "$work/proxy.log")
[ -n "$proxy_port" ] || fail "the proxy did not start:"$'\n'"$(cat "$work/proxy.log")"

# Enrol the container: the identity file and a key only root may read; the
# settings file with debug logging, the proxy and the run's CA (in /etc/ssl,
# which the sandbox can read).
install -D -m 0644 "$work/device.yml" "$root/etc/kelto-device-identity/device.yml"
install -d -m 0700 "$root/root/.local" "$root/root/.local/share" \
    "$root/root/.local/share/kelto-device-identity"
install -m 0600 "$work/private.pem" "$root/root/.local/share/kelto-device-identity/private.pem"
# shellcheck disable=SC1091
source "$work/peers.env"
install -m 0644 "$CA_BUNDLE" "$root/etc/ssl/$package-check-ca.crt"
printf 'ZELVO_LOG=debug\nHTTPS_PROXY=http://127.0.0.1:%s\nSSL_CERT_FILE=/etc/ssl/%s\n' \
    "$proxy_port" "$package-check-ca.crt" >>"$root/etc/default/$package"
chmod 600 "$root/etc/default/$package"

# Milliseconds since the epoch, and since a time taken with it.
now_ms() { date +%s%3N; }
since_ms() { echo $(($(now_ms) - $1)); }
unit_value() { in_container systemctl show $package -p "$1" --value; }

# Type=notify: `systemctl start` returns once the agent says start-up is
# done, that is after the inventory and the properties went through.
t0=$(now_ms)
in_container systemctl start $package
start_ms=$(since_ms "$t0")
for kind in software properties; do
    grep -q -E "\] [0-9:]+ $kind -> 201" "$work/peers.log" ||
        fail "systemctl start returned before the $kind submission arrived"
done
[ "$(unit_value ActiveState)" = active ] || fail "the unit is not active after systemctl start"
echo "ok: systemctl start returned after $start_ms ms, with the inventory and the properties submitted"
for _ in $(seq 120); do
    received=$(grep -c -E '\] [0-9:]+ (software|properties|performance) -> 201' "$work/peers.log" || true)
    [ "$received" -ge 3 ] && break
    sleep 0.5
done
echo "--- the statistics service received:"
grep '^\[stats-service\]' "$work/peers.log" || true
echo "--- the proxy forwarded:"
grep '^PROXY' "$work/proxy.log" || true
echo "--- the journal:"
in_container journalctl -b -u $package --no-pager -n 20 || true
for kind in software properties performance; do
    grep -q -E "\] [0-9:]+ $kind -> 201" "$work/peers.log" || fail "no $kind submission arrived"
done
grep -q "CONNECT 127.0.0.1:$STATS_PORT" "$work/proxy.log" || fail "the submissions did not go through the proxy"
[ "$(in_container systemctl show $package -p DynamicUser --value)" = yes ] || fail "not a dynamic user"
echo "ok: the sandboxed service listed the packages, read its credentials and the CA, and submitted over HTTPS through the proxy"
in_container systemd-analyze security $package --no-pager | tail -n 1

# The status line, as `systemctl status` shows it.
status_text=$(unit_value StatusText)
date_time='[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
grep -q -E "^last submissions \(UTC\): packages $date_time, performance $date_time, specs $date_time; inventory: [0-9]+ packages; last error: none$" <<<"$status_text" ||
    fail "unexpected status line: $status_text"
in_container systemctl status $package --no-pager | grep -F "Status: \"$status_text\"" ||
    fail "systemctl status does not show the status line"
echo "ok: systemctl status shows the status line"

# The statistics service stops answering: the restarted agent's first
# submissions run into their time limit, and their error lines are found by
# priority. The restart itself waits for start-up, failed submissions and all.
control() {
    node -e 'fetch(process.argv[1], { method: "POST", body: process.argv[2] }).then((r) => { if (!r.ok) process.exit(1); })' \
        "http://127.0.0.1:$CONTROL_PORT/control/$1" "$2"
}
stats_paths=(/v1/a/stats/software /v1/a/stats/properties /v1/a/stats/performance)
for path in "${stats_paths[@]}"; do control hang "{\"path\":\"$path\",\"on\":true}"; done
t0=$(now_ms)
in_container systemctl restart $package
restart_ms=$(since_ms "$t0")
errors=""
for _ in $(seq 120); do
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

# Leave the container as it was: the package purged, the device gone.
in_container systemctl stop $package
in_container dpkg --purge $package >/dev/null
forget_device
echo "ok: purged"
