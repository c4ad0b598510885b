#!/usr/bin/env bash
# Runs the device set-up of the README ("Installing from the repository")
# word for word in a booted Debian container (systemd-nspawn) of SUITE,
# against repositories served on 127.0.0.1:
#   - one whose server swapped the keyring (its repository signed by another
#     key, the keyring beside it that key's): the set-up stops at the
#     keyring's SHA-256, before apt trusts anything: no keyring, no source
#     file, no package, and apt never asked that server for an index;
#   - the genuine one: the set-up installs DEB from it, and the time it takes
#     is printed.
# The container's Debian sources are set aside meanwhile (the check sends
# nothing beyond 127.0.0.1), and put back at the end, with the package
# purged, the keyring and the source file removed. At the end it powers the
# container off and stops the servers it started.
#
# Usage: bash packaging/check-setup-in-container.sh DEB [SUITE] [ROOT]
#   DEB    the package the set-up installs (`make deb` prints its path)
#   SUITE  the container's Debian suite (default, or "-": the one whose
#          suffix the package's version carries)
#   ROOT   the container's root folder (default
#          /var/lib/zelvo-system-stats-check/root-SUITE), made with
#          debootstrap when missing and kept for reuse; root's alone
# Needs root, systemd-nspawn and debootstrap (`scripts/deps.sh container`),
# apt-ftparchive and gpg (`scripts/deps.sh repo`) and python3.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
deb=$(realpath "${1:?usage: check-setup-in-container.sh DEB [SUITE] [ROOT]}")
package=zelvo-system-stats
# shellcheck source=packaging/container-lib.sh
source "$src/packaging/container-lib.sh"
[ "$(id -u)" -eq 0 ] || fail "needs root"
suite=${2:--}
[ "$suite" != - ] || suite=$(package_suite "$deb")
suite_load "$suite" || exit 1
root=${3:-/var/lib/zelvo-system-stats-check/root-$suite}
for tool in systemd-nspawn debootstrap nsenter python3 apt-ftparchive gpg; do
    command -v "$tool" >/dev/null || fail "$tool is not installed"
done

work=$(mktemp -d)
keyring=/etc/apt/keyrings/$package-archive-keyring.pgp
source_file=/etc/apt/sources.list.d/$package.sources
stop() {
    if [ -n "$leader" ]; then
        in_container dpkg --purge $package >/dev/null 2>&1 || true
    fi
    if [ -n "${aside:-}" ] && [ -d "$aside" ]; then
        rm -f "$root$keyring" "$root$source_file"
        sources_back
    fi
    container_stop
    stop_servers
    rm -rf "$work"
}
trap stop EXIT
trap 'exit 130' INT TERM HUP

# repository NAME: a repository of DEB signed by a key of its own, served on
# a port of its own; sets url and keyring_sha256.
repository() {
    local name=$1
    repository_key "$name"
    mkdir -p "$work/$name"
    serve "$work/$name" "$name"
    url=$served_url
    REPO_KEY=$work/$name.asc REPO_URL=$url/ bash "$src/packaging/publish-repo.sh" "$work/$name" "$suite=$deb" \
        >/dev/null 2>"$work/publish.err" || fail "publish failed: $(cat "$work/publish.err")"
    keyring_sha256=$(sha256sum <"$work/$name/$package-archive-keyring.pgp" | cut -d ' ' -f 1)
}
repository genuine
genuine_url=$url
genuine_sha256=$keyring_sha256
repository swapped
swapped_url=$url

root_folder "$suite"
boot
echo "Container up: $(in_container systemctl --version | head -n 1)"
in_container dpkg --purge $package >/dev/null 2>&1 || true
rm -f "$root$keyring" "$root$source_file"
# The container's own Debian sources, set aside in the root itself: a run
# that was killed left them there, and this one puts them back first.
aside=$root/etc/apt/$package-setup-check.aside
sources_back() {
    cp -a "$aside/." "$root/etc/apt/"
    rm -rf "$aside"
}
[ ! -d "$aside" ] || sources_back
mkdir -p "$aside/sources.list.d"
[ ! -e "$root/etc/apt/sources.list" ] || mv "$root/etc/apt/sources.list" "$aside/"
find "$root/etc/apt/sources.list.d" -maxdepth 1 -type f \( -name '*.list' -o -name '*.sources' \) \
    -exec mv -t "$aside/sources.list.d/" {} +

# The server that swapped the keyring: the set-up stops at the SHA-256.
if readme_setup "$swapped_url" "$genuine_sha256" >"$work/setup.log" 2>&1; then
    fail "the set-up went on with a swapped keyring: $(cat "$work/setup.log")"
fi
grep -q 'FAILED' "$work/setup.log" || fail "the set-up with a swapped keyring stopped with: $(cat "$work/setup.log")"
[ ! -e "$root$keyring" ] && [ ! -e "$root$source_file" ] ||
    fail "the set-up with a swapped keyring installed the keyring or the source"
in_container dpkg-query -W $package >/dev/null 2>&1 && fail "the set-up with a swapped keyring installed $package"
grep -q 'GET /dists/' "$work/swapped-http.log" && fail "apt fetched an index from the server that swapped the keyring"
echo "ok: the set-up stopped at a swapped keyring: $(grep -m 1 'FAILED' "$work/setup.log")"

# The genuine one: the agent installed, from it, in one run.
t0=$(now_ms)
readme_setup "$genuine_url" "$genuine_sha256" >"$work/setup.log" 2>&1 || fail "the set-up failed: $(cat "$work/setup.log")"
setup_ms=$(since_ms "$t0")
version=$(dpkg-deb -f "$deb" Version)
[ "$(in_container dpkg-query -W -f='${Version}' $package)" = "$version" ] || fail "the set-up did not install $version"
in_container dpkg -S "$keyring" 2>/dev/null | grep -q "^$package-archive-keyring: " ||
    fail "the keyring is not the keyring package's: $(in_container dpkg -S "$keyring" 2>&1)"
policy=$(in_container apt-cache policy $package)
origins=$(in_container apt-cache policy)
grep -q " $genuine_url $suite/main " <<<"$policy" && grep -q "release o=$package,a=$suite,n=$suite" <<<"$origins" ||
    fail "the installed source is not the repository's: $policy"
echo "ok: the README's set-up installed $package $version from $genuine_url in $setup_ms ms (Debian $SUITE_RELEASE)"
