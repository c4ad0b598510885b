#!/usr/bin/env bash
# Shows that an upgrade through the apt repository loses nothing, under a
# real systemd: boots a Debian container (systemd-nspawn) of SUITE, publishes
# the older package into a repository signed with a key made for the run,
# serves it on 127.0.0.1 with a static HTTP server, and installs from it
# with apt in the container. The enrolled agent runs through an outage of the
# statistics service, so that its outbox keeps records, and the operator
# edits the settings file. Then the newer package is published and
# `apt-get upgrade` runs under DEBIAN_FRONTEND=noninteractive with no input.
# Afterwards:
#   - the edited settings file is as it was (a conffile the new package does
#     not change: dpkg keeps it without asking);
#   - the service runs the new binary, started once, after the unpacking;
#   - the unit is still enabled;
#   - the kept records arrive, each once, with its first created_at;
#   - a downgrade to the older version keeps the state folder, `apt-get
#     remove` keeps it, `apt-get purge` removes it.
# It prints the time from `apt-get upgrade` starting to the new agent's
# first submissions. At the end it powers the container off and stops the
# server and the peers it started.
#
# Usage: bash packaging/check-upgrade-in-container.sh OLD_DEB [NEW_DEB] [SUITE] [ROOT]
#   OLD_DEB  the package installed first (`make deb` prints its path)
#   NEW_DEB  the package upgraded to; without it (or with "-") it is built
#            from this tree with a higher version: a changelog entry in a
#            copy of the tree, built by packaging/build-deb.sh
#   SUITE    the container's Debian suite (default, or "-": the suite whose
#            suffix the older package's version carries)
#   ROOT     the container's root folder (default
#            /var/lib/zelvo-system-stats-check/root-SUITE), made with
#            debootstrap when missing and kept for reuse; root's alone
# Needs root, systemd-nspawn and debootstrap (`scripts/deps.sh container`),
# apt-ftparchive and gpg (`scripts/deps.sh repo`), python3, node and the
# test peers' packages (`make deps`). Takes a few minutes once the root is
# there.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
old_deb=$(realpath "${1:?usage: check-upgrade-in-container.sh OLD_DEB [NEW_DEB] [SUITE] [ROOT]}")
new_deb=${2:--}
package=zelvo-system-stats
# shellcheck source=packaging/container-lib.sh
source "$src/packaging/container-lib.sh"
suite=${3:--}
[ "$suite" != - ] || suite=$(package_suite "$old_deb")
suite_load "$suite" || exit 1
root=${4:-/var/lib/zelvo-system-stats-check/root-$suite}

[ "$(id -u)" -eq 0 ] || fail "needs root"
for tool in systemd-nspawn debootstrap nsenter node python3 apt-ftparchive gpg; do
    command -v "$tool" >/dev/null || fail "$tool is not installed"
done

work=$(mktemp -d)
stop() {
    container_stop
    stop_servers
    rm -rf "$work"
}
trap stop EXIT
trap 'exit 130' INT TERM HUP

old_version=$(dpkg-deb -f "$old_deb" Version)
if [ "$new_deb" = - ]; then
    new_version="$old_version+upgrade1"
    echo "Building $package $new_version from a copy of the tree"
    mkdir -p "$work/tree"
    (cd "$src" && git ls-files -z --cached --others --exclude-standard |
        tar --null --ignore-failed-read -T - -cf -) | tar -xf - -C "$work/tree"
    (cd "$work/tree" && DEBEMAIL="check <check@example.invalid>" dch --newversion "$new_version" \
        --distribution unstable --force-distribution "Newer build for the upgrade check." >/dev/null 2>&1) ||
        {
            # Without devscripts: the entry written by hand.
            {
                printf '%s (%s) unstable; urgency=medium\n\n  * Newer build for the upgrade check.\n\n' "$package" "$new_version"
                printf ' -- check <check@example.invalid>  %s\n\n' "$(date -R)"
                cat "$work/tree/debian/changelog"
            } >"$work/changelog" && mv "$work/changelog" "$work/tree/debian/changelog"
        }
    new_deb=$(SUITE=$suite bash "$work/tree/packaging/build-deb.sh" "$work/newdeb" | tail -n 1)
fi
new_deb=$(realpath "$new_deb")
new_version=$(dpkg-deb -f "$new_deb" Version)
dpkg --compare-versions "$new_version" gt "$old_version" || fail "$new_version is not newer than $old_version"

root_folder "$suite"

# The repository, its key made here, and the server.
repository_key upgrade-check
repo=$work/repo
mkdir -p "$repo"
serve "$repo" repo
port=${served_url##*:}
publish() {
    REPO_KEY=$work/upgrade-check.asc REPO_URL=http://127.0.0.1:$port/ bash "$src/packaging/publish-repo.sh" "$repo" \
        "$suite=$1" >/dev/null 2>"$work/publish.err" || fail "publish failed: $(cat "$work/publish.err")"
}
publish "$old_deb"

boot
echo "Container up: $(in_container systemctl --version | head -n 1)"
in_container dpkg --purge $package >/dev/null 2>&1 || true
forget_device

# The device's apt: the published keyring and source, and no other source
# (the check sends nothing beyond 127.0.0.1).
keyring=$(sed -n 's/^Signed-By: //p' "$repo/$package.sources")
install -D -m 0644 "$repo/$package-archive-keyring.pgp" "$root$keyring"
install -d "$root/etc/apt/$package-check.d"
sed "s/^Suites: .*/Suites: $suite/" "$repo/$package.sources" >"$root/etc/apt/$package-check.d/$package.sources"
device_apt() {
    in_container env DEBIAN_FRONTEND=noninteractive apt-get -q -o Dir::Etc::sourcelist=/dev/null \
        -o Dir::Etc::sourceparts=/etc/apt/$package-check.d "$@" </dev/null
}
device_apt update >"$work/apt.log" 2>&1 || fail "apt-get update failed: $(cat "$work/apt.log")"
device_apt install -y $package >"$work/apt.log" 2>&1 || fail "apt-get install failed: $(cat "$work/apt.log")"
[ "$(in_container dpkg-query -W -f='${Version}' $package)" = "$old_version" ] || fail "$old_version is not installed"
[ "$(in_container systemctl is-enabled $package)" = enabled ] || fail "the unit is not enabled"
echo "ok: $package $old_version installed from http://127.0.0.1:$port with apt, unit enabled"

start_peers
mark=$(log_mark)
in_container systemctl start $package
submissions_since "$mark" 60 || fail "the first submissions did not arrive"
echo "ok: enrolled, the first submissions arrived"

# An outage: the next performance record is refused and kept in the outbox.
state_dir=/var/lib/private/$package
keep_a_record

# The operator's edit of the settings file.
echo "# the operator's own line, kept across upgrades" >>"$root/etc/default/$package"
echo ZELVO_START_SPLAY=0 >>"$root/etc/default/$package"
settings_sum=$(sha256sum <"$root/etc/default/$package")

# The upgrade.
publish "$new_deb"
device_apt update >"$work/apt.log" 2>&1 || fail "apt-get update failed: $(cat "$work/apt.log")"
old_pid=$(unit_value MainPID)
old_invocation=$(unit_value InvocationID)
mark=$(log_mark)
journal_cursor=$(in_container journalctl -u $package -n 0 --show-cursor --no-pager | sed -n 's/^-- cursor: //p')
t0=$(now_ms)
device_apt upgrade -y >"$work/upgrade.log" 2>&1 || fail "apt-get upgrade failed:"$'\n'"$(cat "$work/upgrade.log")"
upgrade_ms=$(since_ms "$t0")
submissions_since "$mark" 120 || fail "the new agent's first submissions did not arrive"
first_ms=$(since_ms "$t0")
sed -n '/Unpacking/,$p' "$work/upgrade.log"
[ "$(in_container dpkg-query -W -f='${Version}' $package)" = "$new_version" ] || fail "$new_version is not installed"
grep -q -i 'conffile\|\*\*\* ' "$work/upgrade.log" && fail "the upgrade asked about the settings file"
[ "$(sha256sum <"$root/etc/default/$package")" = "$settings_sum" ] || fail "the upgrade changed the settings file"
echo "ok: the edited settings file is as it was, no question asked"

new_pid=$(unit_value MainPID)
[ "$new_pid" != "$old_pid" ] && [ "$new_pid" != 0 ] || fail "the service was not restarted (PID $old_pid, now $new_pid)"
[ "$(unit_value InvocationID)" != "$old_invocation" ] || fail "the unit was not started anew"
exe=$(in_container readlink "/proc/$new_pid/exe")
[ "$exe" = /usr/bin/$package ] || fail "the service runs $exe, not the installed file"
cmp -s "$root/usr/bin/$package" <(dpkg-deb --fsys-tarfile "$new_deb" | tar -xOf - ./usr/bin/$package) ||
    fail "the installed program is not the new package's"
starts=$(in_container journalctl -u $package --after-cursor "$journal_cursor" --no-pager -o cat | grep -c '^Started ' || true)
[ "$starts" -eq 1 ] || fail "the service was started $starts times during the upgrade"
# Started after the unpacking: the start follows dpkg's "unpacked" record.
unpacked=$(grep " status unpacked $package:[a-z0-9]* $new_version\$" "$root/var/log/dpkg.log" | tail -n 1 | cut -d ' ' -f 1,2)
started=$(in_container date -d "$(unit_value ExecMainStartTimestamp)" '+%Y-%m-%d %H:%M:%S')
[ -n "$unpacked" ] && [[ ! "$started" < "$unpacked" ]] || fail "the service started at $started, before the unpacking at $unpacked"
[ "$(in_container systemctl is-enabled $package)" = enabled ] || fail "the unit is not enabled after the upgrade"
echo "ok: the service runs the new program, started once at $started after the unpacking at $unpacked; the unit is enabled"
echo "ok: apt-get upgrade took $upgrade_ms ms; the new version's first submissions arrived $first_ms ms after it started"

# The kept record: the new agent sends it with its own records, at its
# first cycle or, while the service still refuses, at a later tick (one
# period, 300 s); once, and with its first created_at.
kept_record_arrives $((300 + 60)) || fail "the kept record was not delivered after the upgrade:"$'\n'"$(performance_records "$outage_seq")"
delivered_ms=$(since_ms "$t0")
waiting_records_are 0 10 || fail "records still wait: $(unit_value StatusText)"
for _ in $(seq 20); do
    [ -e "$root$outbox" ] || break
    sleep 0.25
done
[ ! -e "$root$outbox" ] || fail "the outbox file is still there after the delivery"
[ "$delivered" -eq 1 ] ||
    fail "the record of $kept was delivered $delivered times:"$'\n'"$(performance_records "$outage_seq")"
echo "--- the performance records the statistics service received since the outage began (status, created_at):"
performance_records "$outage_seq"
echo "ok: the record kept before the upgrade arrived after it, once, with its first created_at $kept, $delivered_ms ms after apt-get upgrade started"

# Downgrade, remove and purge.
device_apt install -y --allow-downgrades "$package=$old_version" >"$work/apt.log" 2>&1 ||
    fail "the downgrade failed: $(cat "$work/apt.log")"
[ "$(in_container dpkg-query -W -f='${Version}' $package)" = "$old_version" ] || fail "the downgrade did not install $old_version"
[ -d "$root$state_dir" ] || fail "the downgrade took the state folder"
[ "$(sha256sum <"$root/etc/default/$package")" = "$settings_sum" ] || fail "the downgrade changed the settings file"
echo "ok: downgraded to $old_version with apt-get install $package=$old_version; the state folder and the settings are kept"
in_container systemctl stop $package
device_apt remove -y $package >"$work/apt.log" 2>&1 || fail "apt-get remove failed: $(cat "$work/apt.log")"
[ -d "$root$state_dir" ] || fail "remove took the state folder"
device_apt purge -y $package >"$work/apt.log" 2>&1 || fail "apt-get purge failed: $(cat "$work/apt.log")"
[ ! -e "$root$state_dir" ] && [ ! -e "$root/var/lib/$package" ] || fail "purge left the state folder"
echo "ok: remove kept the state folder, purge removed it"

rm -rf "$root/etc/apt/$package-check.d" "$root$keyring"
forget_device
