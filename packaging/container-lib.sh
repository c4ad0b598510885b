# shellcheck shell=bash disable=SC2154,SC2034 # the caller sets src, root, work, package; boot_ms is read by it
# Sourced by the container checks: a Debian root booted under systemd-nspawn
# and the local test peers that the packaged agent inside it talks to.
#
# The caller sets `src` (the source tree), `root` (the container's root
# folder), `work` (a temporary folder of its own) and `package`, and calls
# container_stop from its EXIT trap.
#
#   fail MESSAGE            ends the run with "FAIL: MESSAGE"
#   root_only FOLDER        refuses a link, or a folder not root's alone
#   package_suite DEB       prints the suite whose suffix (packaging/suites)
#                           the package's version carries
#   root_folder SUITE       checks `root` and its parent, takes the root's
#                           lock (one check at a time boots a root) and makes
#                           the root with debootstrap, with the suite's
#                           libraries, when it holds no system yet
#   boot, power_off         boot the container and wait for the end of the
#                           boot (sets leader, state, boot_ms); power it off
#   in_container CMD...     runs a command inside the booted container
#   start_peers [SETTING]...
#                           the peers with a throw-away device, enrolled in
#                           the container (identity file, key, the run's CA,
#                           debug logging and the SETTINGs in the settings
#                           file); they write their ports to a ready-file in
#                           `work`, so that checks run side by side
#   forget_device           what an earlier run may have left in the root
#   control, submission_count, performance_records, log_mark,
#   submissions_since, answers_since, waiting_records_are, unit_value,
#   now_ms, since_ms        the peers' control API and what they received
#   keep_a_record           the agent restarted, its next performance record
#                           refused (503) and kept in the outbox: sets
#                           outage_seq and kept (the record's created_at)
#   kept_record_arrives SECONDS
#                           waits for the kept record's delivery; sets
#                           delivered (how often it arrived)
#   readme_setup URL SHA256 the README's device set-up script, its two lines
#                           filled in, run in the container (says so and
#                           fails when the README has none)
#   repository_key NAME     a throw-away signing key, work/NAME.asc
#   serve FOLDER NAME       a static HTTP server of FOLDER on 127.0.0.1 (sets
#                           served_url); stop_servers stops every one, and
#                           the signing keys' gpg agents
#   release_warning_once LINES BUILT DEVICE
#                           the agent's log LINES hold one release warning,
#                           naming both releases, the line to change and
#                           `apt full-upgrade` (`apt upgrade` leaves the
#                           previous release's build)

# shellcheck source=packaging/suite.sh
source "$src/packaging/suite.sh"
# shellcheck source=packaging/root-only.sh
source "$src/packaging/root-only.sh"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The libraries the package depends on, by their names in SUITE: Debian 13
# renamed libcurl and libssl for the 64-bit time_t transition.
package_suite() {
    local version name found=""
    version=$(dpkg-deb -f "$1" Version 2>/dev/null) || fail "$1 is not a Debian package"
    for name in $(suite_names); do
        suite_load "$name"
        [[ "$version" != *"$SUITE_SUFFIX"* ]] || found=$name
    done
    [ -n "$found" ] || fail "the version $version carries no suite's suffix; name the SUITE"
    echo "$found"
}

suite_libraries() {
    suite_load "$1" || exit 1
    if [ "$SUITE_RELEASE" -le 12 ]; then
        echo libcurl4,libyaml-0-2,libssl3
    else
        echo libcurl4t64,libyaml-0-2,libssl3t64
    fi
}

root_lock_fd=""
root_folder() {
    local suite=$1 libraries parent lock
    suite_load "$suite" || exit 1
    libraries=$(suite_libraries "$suite")
    parent=$(dirname "$root")
    [ -d "$parent" ] || install -d -m 0700 "$parent"
    root_only "$parent"
    # A root booted twice at once would be two machines on one disk. The
    # lock sits beside the root, in a folder that is root's alone, and is
    # held until the check ends (its container and peers inherit it).
    lock="$parent/.$(basename "$root").lock"
    exec {root_lock_fd}>>"$lock"
    flock -n "$root_lock_fd" || fail "$root is in use by another check (lock $lock)"
    if [ -e "$root" ] || [ -L "$root" ]; then
        root_only "$root"
    else
        mkdir -m 0755 "$root" # fails if someone made it since
    fi
    if [ ! -x "$root/lib/systemd/systemd" ]; then
        echo "Making a Debian $SUITE_RELEASE ($suite) root in $root"
        debootstrap --variant=minbase --include="systemd,systemd-sysv,dbus,ca-certificates,$libraries" \
            "$suite" "$root" http://deb.debian.org/debian
        echo "$package-check" >"$root/etc/hostname"
    fi
}

nspawn_pid=""
leader=""
peers_pid=""
boot() {
    local t0
    t0=$(date +%s%3N)
    # A machine name of this run's own: nspawn names what it keeps in /run
    # after it, and two roots of the same base name may boot side by side.
    systemd-nspawn -D "$root" --machine="$package-check-$$" --boot --console=passive --register=no --keep-unit \
        >"$work/nspawn.log" 2>&1 &
    nspawn_pid=$!
    leader=""
    state=""
    for _ in $(seq 120); do
        leader=$(ps -o pid= --ppid "$nspawn_pid" | tr -d ' ' | head -n 1 || true)
        if [ -n "$leader" ]; then
            state=$(nsenter -t "$leader" -a systemctl is-system-running 2>/dev/null || true)
            [ "$state" = running ] || [ "$state" = degraded ] && break
        fi
        kill -0 "$nspawn_pid" 2>/dev/null || fail "the container did not boot:"$'\n'"$(cat "$work/nspawn.log")"
        sleep 0.25
    done
    boot_ms=$(($(date +%s%3N) - t0))
    [ "$state" = running ] || [ "$state" = degraded ] || fail "the container's systemd is '$state'"
}
power_off() {
    nsenter -t "$leader" -a systemctl poweroff 2>/dev/null || kill "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
    nspawn_pid=""
    leader=""
}
in_container() { nsenter -t "$leader" -a "$@"; }

container_stop() {
    if [ -n "$nspawn_pid" ]; then
        # Power the container off from inside; a SIGTERM to nspawn is lost
        # when it comes before the container's systemd is ready for it.
        if [ -n "$leader" ]; then
            power_off
        else
            kill "$nspawn_pid" 2>/dev/null || true
            wait "$nspawn_pid" 2>/dev/null || true
        fi
    fi
    if [ -n "$peers_pid" ]; then
        kill "$peers_pid" 2>/dev/null || true
        wait "$peers_pid" 2>/dev/null || true
    fi
}

forget_device() {
    rm -rf "$root/etc/kelto-device-identity" "$root/root/.local/share/kelto-device-identity" \
        "$root/root/$package.deb" "$root/etc/ssl/$package-check-ca.crt" \
        "$root/etc/systemd/system/$package.service.d"
    in_container systemctl daemon-reload
}

# shellcheck disable=SC2120 # the settings are optional
start_peers() {
    node "$src/tests/e2e/peers.mjs" --enrol "$work" --https --summaries --ready-file "$work/peers.env" \
        >"$work/peers.log" 2>"$work/peers.err" &
    peers_pid=$!
    for _ in $(seq 150); do
        [ -f "$work/peers.env" ] && break
        sleep 0.2
    done
    [ -f "$work/peers.env" ] || fail "the peers did not start:"$'\n'"$(cat "$work/peers.err")"
    install -D -m 0644 "$work/device.yml" "$root/etc/kelto-device-identity/device.yml"
    install -d -m 0700 "$root/root/.local" "$root/root/.local/share" \
        "$root/root/.local/share/kelto-device-identity"
    install -m 0600 "$work/private.pem" "$root/root/.local/share/kelto-device-identity/private.pem"
    # shellcheck disable=SC1091
    source "$work/peers.env"
    install -m 0644 "$CA_BUNDLE" "$root/etc/ssl/$package-check-ca.crt"
    printf 'ZELVO_LOG=debug\nSSL_CERT_FILE=/etc/ssl/%s\n' "$package-check-ca.crt" >>"$root/etc/default/$package"
    [ $# -eq 0 ] || printf '%s\n' "$@" >>"$root/etc/default/$package"
    chmod 600 "$root/etc/default/$package"
}

now_ms() { date +%s%3N; }
since_ms() { echo $(($(now_ms) - $1)); }
unit_value() { in_container systemctl show "$package" -p "$1" --value; }
log_mark() { wc -l <"$work/peers.log"; }
submissions_since() {
    local mark=$1 seconds=$2 kind missing
    for _ in $(seq $((seconds * 4))); do
        missing=0
        for kind in software properties performance; do
            tail -n +$((mark + 1)) "$work/peers.log" | grep -q -E "\] [0-9:]+ $kind -> 201" || missing=1
        done
        [ "$missing" -eq 0 ] && return 0
        sleep 0.25
    done
    return 1
}
control() {
    node -e 'fetch(process.argv[1], { method: "POST", body: process.argv[2] }).then((r) => { if (!r.ok) process.exit(1); })' \
        "http://127.0.0.1:$CONTROL_PORT/control/$1" "$2"
}
submission_count() {
    node -e 'fetch(process.argv[1]).then((r) => r.json()).then((s) => console.log(s.submissions.length))' \
        "http://127.0.0.1:$CONTROL_PORT/control/state"
}
performance_records() {
    # shellcheck disable=SC2016 # JavaScript, not the shell, expands these
    node -e '
fetch(process.argv[1]).then((r) => r.json()).then((s) => {
  for (const entry of s.submissions.slice(Number(process.argv[2]))) {
    if (entry.kind === "performance") console.log(`${entry.status} ${entry.body?.created_at}`);
  }
});' "http://127.0.0.1:$CONTROL_PORT/control/state" "$1"
}
answers_since() {
    local mark=$1 kind=$2 status=$3 count=$4 seconds=$5
    for _ in $(seq $((seconds * 4))); do
        [ "$(tail -n +$((mark + 1)) "$work/peers.log" | grep -c -E "\] [0-9:]+ $kind -> $status:")" -ge "$count" ] &&
            return 0
        sleep 0.25
    done
    return 1
}
waiting_records_are() {
    for _ in $(seq $(($2 * 4))); do
        grep -q "; waiting performance records: $1;" <<<"$(unit_value StatusText)" && return 0
        sleep 0.25
    done
    return 1
}

outbox=/var/lib/private/$package/outbox
keep_a_record() {
    local mark
    outage_seq=$(submission_count)
    control fail '{"path":"/v1/a/stats/performance","count":1,"status":503}'
    mark=$(log_mark)
    in_container systemctl restart "$package"
    answers_since "$mark" performance 503 1 90 || fail "the performance record was not refused"
    waiting_records_are 1 10 || fail "the record was not kept: $(unit_value StatusText)"
    [ -f "$root$outbox" ] || fail "no outbox file $outbox"
    kept=$(performance_records "$outage_seq" | awk '$1 == 503 { print $2; exit }')
    echo "ok: the record of $kept refused (503) and kept in the outbox"
}
kept_record_arrives() {
    delivered=0
    for _ in $(seq "$1"); do
        delivered=$(performance_records "$outage_seq" | grep -c -x -F "201 $kept" || true)
        [ "$delivered" -ge 1 ] && return 0
        sleep 1
    done
    return 1
}

readme_setup() {
    awk '/^# zelvo-system-stats-setup.sh:/ { on = 1 } on && /^```$/ { exit } on' "$src/README.md" |
        sed -e "s|^REPOSITORY=.*|REPOSITORY=$1|" -e "s|^KEYRING_SHA256=.*|KEYRING_SHA256=$2|" \
            >"$root/root/$package-setup.sh"
    grep -q '^apt-get update --error-on=any$' "$root/root/$package-setup.sh" || {
        echo "no set-up script in README.md"
        return 2
    }
    in_container sh "/root/$package-setup.sh" </dev/null
}

repository_key() {
    install -d -m 0700 "$work/gnupg-$1"
    GNUPGHOME=$work/gnupg-$1 gpg --batch --quiet --passphrase '' \
        --quick-gen-key "$1 <$1@example.invalid>" ed25519 sign never 2>/dev/null
    GNUPGHOME=$work/gnupg-$1 gpg --batch --armor --export-secret-keys >"$work/$1.asc"
}

served_pids=()
serve() {
    local folder=$1 log=$work/$2-http.log port=""
    python3 -u -m http.server --bind 127.0.0.1 --directory "$folder" 0 >"$log" 2>&1 &
    served_pids+=($!)
    for _ in $(seq 100); do
        port=$(sed -n 's/^Serving HTTP on 127\.0\.0\.1 port \([0-9]*\) .*/\1/p' "$log")
        [ -n "$port" ] && break
        sleep 0.1
    done
    [ -n "$port" ] || fail "the HTTP server did not start: $(cat "$log")"
    served_url=http://127.0.0.1:$port
}
stop_servers() {
    local pid home
    for pid in "${served_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    served_pids=()
    for home in "$work"/gnupg-*; do
        [ ! -d "$home" ] || GNUPGHOME=$home gpgconf --kill gpg-agent 2>/dev/null || true
    done
}

release_warning_once() {
    local lines=$1 built=$2 device=$3
    [ "$(grep -c . <<<"$lines")" -eq 1 ] &&
        grep -q -F "the build for Debian $built, but the device runs $device " <<<"$lines" &&
        grep -q -F "change \"Suites: $built\" to \"Suites: $device\", then run apt update and apt full-upgrade" \
            <<<"$lines"
}
