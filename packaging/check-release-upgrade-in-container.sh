#!/usr/bin/env bash
# Shows a device with the agent installed from the apt repository upgraded in
# place to the next Debian release, as an operator does it, under a real
# systemd: a throw-away copy of the older suite's container root is booted
# (systemd-nspawn), with Debian's own sources of that suite (the release
# upgrade needs the mirror) and unattended-upgrades installed and set up as
# the README says. The repository is signed with a key made for the run and
# served on 127.0.0.1; each suite first holds its package under a lower
# version (its own with "~pre1" appended), then the package itself, so that
# unattended-upgrades has a new version to take on either release. The
# README's set-up installs the agent, enrolled with a throw-away device of
# the local test peers, and the operator edits the settings file. Then:
#   - `unattended-upgrade -v` takes OLD_DEB's version;
#   - a performance record is refused and kept in the outbox;
#   - the release upgrade of Debian's release notes (Debian's sources moved
#     to the next release, `apt-get upgrade --without-new-pkgs`, `apt-get
#     full-upgrade`) with the agent's source forgotten, and a reboot: the
#     older build still runs, delivers, and warns once, naming both releases
#     and the line to change;
#   - the README's two lines for such a device (`sed`, then `apt update &&
#     apt full-upgrade`: unattended-upgrades removes no package, and the
#     newer build replaces the older release's libcurl that the older build
#     kept installed) install the newer suite's build, which runs, started
#     anew and without the warning; `unattended-upgrade -v` then takes
#     NEW_DEB's version;
#   - the unit is enabled, the settings file is as the operator left it, and
#     the kept record arrives once, with its first created_at.
# It prints the time of the release upgrade, of the reboot and of each
# upgrade of the agent. At the end it powers the container off, removes the
# copy and stops the server and the peers it started.
#
# Usage: bash packaging/check-release-upgrade-in-container.sh OLD_DEB NEW_DEB [ROOT]
#   OLD_DEB  the older suite's package (its suite is told by the version's
#            suffix, packaging/suites)
#   NEW_DEB  the next suite's package
#   ROOT     the older suite's container root, copied and left as it is
#            (default /var/lib/zelvo-system-stats-check/root-SUITE), made
#            with debootstrap when missing; root's alone
# Needs root, systemd-nspawn and debootstrap (`scripts/deps.sh container`),
# apt-ftparchive and gpg (`scripts/deps.sh repo`), python3, node and the test
# peers' packages (`make deps`), and the Debian mirror the roots are made
# from (http://deb.debian.org/debian, as the machine resolves it). Takes
# about a minute and a half.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: check-release-upgrade-in-container.sh OLD_DEB NEW_DEB [ROOT]"
old_deb=$(realpath "${1:?$usage}")
new_deb=$(realpath "${2:?$usage}")
package=zelvo-system-stats
# shellcheck source=packaging/container-lib.sh
source "$src/packaging/container-lib.sh"
[ "$(id -u)" -eq 0 ] || fail "needs root"
for tool in systemd-nspawn debootstrap nsenter node python3 apt-ftparchive gpg; do
    command -v "$tool" >/dev/null || fail "$tool is not installed"
done
from=$(package_suite "$old_deb")
to=$(package_suite "$new_deb")
suite_load "$from"
from_release=$SUITE_RELEASE
suite_load "$to"
to_release=$SUITE_RELEASE
[ "$to_release" -eq $((from_release + 1)) ] || fail "$to is not the release after $from"
old_version=$(dpkg-deb -f "$old_deb" Version)
new_version=$(dpkg-deb -f "$new_deb" Version)
dpkg --compare-versions "$new_version" gt "$old_version" || fail "$new_version does not sort above $old_version"

# The README's lines this check runs.
readme_line() {
    grep -m 1 -x -E "$1" "$src/README.md" || fail "README.md has no line matching $1"
}
origins_line=$(readme_line 'Unattended-Upgrade::Origins-Pattern \{ "origin=zelvo-system-stats[^"]*"; \};')
source_step=$(readme_line "sed -i 's/\^Suites: $from\\$/Suites: $to/' /etc/apt/sources.list.d/$package.sources")

work=$(mktemp -d)
copy=""
stop() {
    container_stop
    [ -z "$copy" ] || rm -rf --one-file-system "$copy"
    stop_servers
    rm -rf "$work"
}
trap stop EXIT
trap 'exit 130' INT TERM HUP

# The copy, made while the older suite's root is locked; the root itself is
# left as it was for the other checks. A copy that a killed run left behind
# (its process gone) is removed first.
root=${3:-/var/lib/zelvo-system-stats-check/root-$from}
root_folder "$from"
for left in "$(dirname "$root")"/release-upgrade-*; do
    [ -d "$left" ] && ! kill -0 "${left##*-}" 2>/dev/null || continue
    rm -rf --one-file-system "$left"
done
copy=$(dirname "$root")/release-upgrade-$$
cp -a --reflink=auto "$root" "$copy"
exec {root_lock_fd}>&-
root=$copy
rm -rf "$root/etc/apt/$package-check.d" "$root/etc/apt/$package-setup-check.aside"
printf 'deb http://deb.debian.org/debian %s main\n' "$from" >"$root/etc/apt/sources.list"

# The repository of both suites, its key made here, and the server.
repository_key release-upgrade-check
repo=$work/repo
mkdir -p "$repo"
serve "$repo" repo
url=$served_url
publish() {
    REPO_KEY=$work/release-upgrade-check.asc REPO_URL=$url/ bash "$src/packaging/publish-repo.sh" "$repo" "$@" \
        >/dev/null 2>"$work/publish.err" || fail "publish failed: $(cat "$work/publish.err")"
}
for deb in "$old_deb" "$new_deb"; do
    bash "$src/tests/packaging/repack_version.sh" "$deb" "$(dpkg-deb -f "$deb" Version)~pre1" \
        "$work/pre/$(basename "$deb")"
done
publish "$from=$work/pre/$(basename "$old_deb")" "$to=$work/pre/$(basename "$new_deb")"
keyring_sha256=$(sha256sum <"$repo/$package-archive-keyring.pgp" | cut -d ' ' -f 1)

apt_env=(env DEBIAN_FRONTEND=noninteractive)
confold=(-o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold)
installed() { in_container dpkg-query -W -f='${Version}' $package; }
# unattended VERSION: unattended-upgrade -v takes the agent's VERSION, the
# service restarted with it; prints the time it took.
unattended() {
    local version=$1 t0 ms old_pid mark
    in_container apt-get -q update --error-on=any >"$work/apt.log" 2>&1 ||
        fail "apt-get update failed: $(cat "$work/apt.log")"
    old_pid=$(unit_value MainPID)
    mark=$(log_mark)
    t0=$(now_ms)
    in_container unattended-upgrade -v >"$work/unattended.log" 2>&1 </dev/null ||
        fail "unattended-upgrade failed:"$'\n'"$(cat "$work/unattended.log")"
    ms=$(since_ms "$t0")
    grep -q -E "^Packages that will be upgraded:.* $package( |$)" "$work/unattended.log" &&
        [ "$(installed)" = "$version" ] ||
        fail "unattended-upgrade did not take $package $version:"$'\n'"$(cat "$work/unattended.log")"
    restarted "$old_pid" "$mark"
    echo "ok: unattended-upgrade -v took $package $version in $ms ms on Debian $(in_container cat /etc/debian_version); it runs"
}
# restarted OLD_PID MARK: the service runs anew and delivers.
restarted() {
    local new_pid
    submissions_since "$2" 120 || fail "the restarted agent's first submissions did not arrive"
    new_pid=$(unit_value MainPID)
    [ "$new_pid" != "$1" ] && [ "$new_pid" != 0 ] || fail "the service was not restarted (PID $1, now $new_pid)"
}

boot
echo "Container up: Debian $from_release, $(in_container systemctl --version | head -n 1)"
forget_device

# unattended-upgrades and the agent, as the README has them on a device.
in_container "${apt_env[@]}" apt-get -q update >"$work/apt.log" 2>&1 || fail "apt-get update failed: $(cat "$work/apt.log")"
in_container "${apt_env[@]}" apt-get -q install -y unattended-upgrades >"$work/apt.log" 2>&1 </dev/null ||
    fail "installing unattended-upgrades failed: $(cat "$work/apt.log")"
echo "$origins_line" >"$root/etc/apt/apt.conf.d/51$package"
readme_setup "$url" "$keyring_sha256" >"$work/setup.log" 2>&1 ||
    fail "the README's set-up failed: $(cat "$work/setup.log")"
[ "$(installed)" = "$old_version~pre1" ] || fail "$old_version~pre1 is not installed"
echo "ok: unattended-upgrades and $package $old_version~pre1 installed as the README says"

start_peers
mark=$(log_mark)
in_container systemctl start $package
submissions_since "$mark" 60 || fail "the first submissions did not arrive"
echo "ok: enrolled, the first submissions arrived"
echo "# the operator's own line, kept across the release upgrade" >>"$root/etc/default/$package"
settings_sum=$(sha256sum <"$root/etc/default/$package")

publish "$from=$old_deb"
unattended "$old_version"

# A record refused and kept in the outbox.
keep_a_record

# The release upgrade, with the agent's source forgotten.
sed -i "s/ $from / $to /" "$root/etc/apt/sources.list"
t0=$(now_ms)
in_container "${apt_env[@]}" apt-get -q update >"$work/apt.log" 2>&1 || fail "apt-get update failed: $(cat "$work/apt.log")"
in_container "${apt_env[@]}" apt-get -q -y "${confold[@]}" upgrade --without-new-pkgs >"$work/upgrade.log" 2>&1 </dev/null ||
    fail "apt-get upgrade --without-new-pkgs failed:"$'\n'"$(tail -n 30 "$work/upgrade.log")"
in_container "${apt_env[@]}" apt-get -q -y "${confold[@]}" full-upgrade >"$work/upgrade.log" 2>&1 </dev/null ||
    fail "apt-get full-upgrade failed:"$'\n'"$(tail -n 30 "$work/upgrade.log")"
upgrade_ms=$(since_ms "$t0")
power_off
t0=$(now_ms)
mark=$(log_mark)
boot
reboot_ms=$(since_ms "$t0")
[ "$(in_container sh -c '. /etc/os-release && echo "$VERSION_CODENAME"')" = "$to" ] ||
    fail "the container does not run $to after the release upgrade"
[ "$(installed)" = "$old_version" ] || fail "the release upgrade changed $package without its source"
submissions_since "$mark" 60 || fail "the $from build delivered nothing on $to"
release_lines=$(in_container journalctl -b -u $package --no-pager -o cat | grep 'This agent is the build for Debian' || true)
release_warning_once "$release_lines" "$from" "$to" ||
    fail "no single release warning naming $from, $to and the line to change:"$'\n'"$release_lines"
echo "ok: the release upgrade to Debian $to_release ($(in_container systemctl --version | head -n 1)) took $upgrade_ms ms, the reboot $reboot_ms ms"
echo "ok: the $from build still delivers, and warned once:"
echo "$release_lines"

# The README's two lines for a device whose agent source was forgotten.
in_container sh -c "$source_step"
old_pid=$(unit_value MainPID)
mark=$(log_mark)
t0=$(now_ms)
in_container "${apt_env[@]}" apt-get -q update --error-on=any >"$work/apt.log" 2>&1 ||
    fail "apt-get update failed: $(cat "$work/apt.log")"
in_container "${apt_env[@]}" apt-get -q -y "${confold[@]}" full-upgrade >"$work/upgrade.log" 2>&1 </dev/null ||
    fail "apt-get full-upgrade failed:"$'\n'"$(tail -n 30 "$work/upgrade.log")"
step_ms=$(since_ms "$t0")
[ "$(installed)" = "$new_version~pre1" ] || fail "the README's lines did not install $new_version~pre1"
restarted "$old_pid" "$mark"
cmp -s "$root/usr/bin/$package" <(dpkg-deb --fsys-tarfile "$new_deb" | tar -xOf - ./usr/bin/$package) ||
    fail "the installed program is not the $to package's"
since=$(in_container date -d "$(unit_value ExecMainStartTimestamp)" +%s)
in_container journalctl -u $package --no-pager -o cat --since=@"$since" | grep 'This agent is the build for Debian' &&
    fail "the $to build warned of the release"
echo "ok: the README's lines installed $new_version~pre1 in $step_ms ms; it runs, without the warning"

publish "$to=$new_deb"
unattended "$new_version"
[ "$(in_container systemctl is-enabled $package)" = enabled ] || fail "the unit is not enabled after the upgrades"
[ "$(sha256sum <"$root/etc/default/$package")" = "$settings_sum" ] || fail "the upgrades changed the settings file"
echo "ok: the unit is enabled, the settings file as the operator left it"

# The kept record: once, with its first created_at, whichever build sent it.
kept_record_arrives $((300 + 60)) && [ "$delivered" -eq 1 ] ||
    fail "the record of $kept was delivered $delivered times:"$'\n'"$(performance_records "$outage_seq")"
waiting_records_are 0 10 || fail "records still wait: $(unit_value StatusText)"
echo "ok: the record kept before the release upgrade arrived once, with its first created_at $kept"
