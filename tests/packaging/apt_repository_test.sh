#!/usr/bin/env bash
# The apt repository of packaging/publish-repo.sh, as a device's apt sees it:
# small stand-in packages (dpkg-deb) are published with a key made here for
# the run, the repository is served on 127.0.0.1 by a static HTTP server, and
# apt-get, in a configuration of its own (its lists, cache and trusted keys
# in a temporary folder, dpkg working on a root of its own there), updates
# from it through the published .sources file and keyring, installs,
# upgrades and downgrades. A new publish keeps the newest versions only; a
# changed Packages or InRelease file is refused by apt-get update; a publish
# without REPO_KEY, or that would replace a published file, is refused.
# Needs root (apt-get and dpkg), apt-ftparchive, gpg and python3; skipped
# (status 77) without them.
set -euo pipefail
src=$1
package=zelvo-system-stats
publish_script=$src/packaging/publish-repo.sh

[ "$(id -u)" -eq 0 ] || {
    echo "SKIP: apt-get and dpkg need root"
    exit 77
}
for tool in apt-ftparchive gpg gpgconf dpkg-deb apt-get python3 flock faketime; do
    command -v "$tool" >/dev/null || {
        echo "SKIP: $tool is not installed (scripts/deps.sh repo peers)"
        exit 77
    }
done

work=$(mktemp -d)
server_pid=""
cleanup() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    [ ! -d "$work/gnupg" ] || GNUPGHOME=$work/gnupg gpgconf --kill gpg-agent 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
# "ok" for a group of checks only when none of them failed.
reported=0
ok() {
    [ "$failures" -eq "$reported" ] && echo "ok: $*"
    reported=$failures
}

# The signing key, made for the run: the product never makes one.
install -d -m 0700 "$work/gnupg"
GNUPGHOME=$work/gnupg gpg --batch --quiet --passphrase '' \
    --quick-gen-key 'repository test <repository-test@example.invalid>' ed25519 sign never 2>/dev/null
GNUPGHOME=$work/gnupg gpg --batch --armor --export-secret-keys >"$work/key.asc"
fingerprint=$(GNUPGHOME=$work/gnupg gpg --batch --with-colons --list-keys 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }')

arch=$(dpkg --print-architecture)
# make_deb VERSION [ARCH [NOTE]]: a stand-in package that puts its version
# (and NOTE) into /usr/share/$package/version; prints its path.
make_deb() {
    local version=$1 deb_arch=${2:-$arch} note=${3:-} tree
    tree=$work/trees/$version-$deb_arch$note
    mkdir -p "$tree/DEBIAN" "$tree/usr/share/$package" "$work/debs"
    echo "$version$note" >"$tree/usr/share/$package/version"
    printf 'Package: %s\nVersion: %s\nArchitecture: %s\nMaintainer: test <test@example.invalid>\nDescription: stand-in package\n' \
        "$package" "$version" "$deb_arch" >"$tree/DEBIAN/control"
    dpkg-deb --root-owner-group --build "$tree" "$work/debs/${version}_$deb_arch$note.deb" >/dev/null
    echo "$work/debs/${version}_$deb_arch$note.deb"
}

repo=$work/repo
mkdir -p "$repo"
# The static server: the repository folder on a port the system picks.
python3 -u -m http.server --bind 127.0.0.1 --directory "$repo" 0 >"$work/http.log" 2>&1 &
server_pid=$!
port=""
for _ in $(seq 100); do
    port=$(sed -n 's/^Serving HTTP on 127\.0\.0\.1 port \([0-9]*\) .*/\1/p' "$work/http.log")
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || {
    echo "FAIL: the HTTP server did not start: $(cat "$work/http.log")"
    exit 1
}
url=http://127.0.0.1:$port/

# The key that signs: the run's, until the rotation below replaces it.
signing_key=$work/key.asc
publish_into() { REPO_KEY=$signing_key REPO_URL=$url bash "$publish_script" "$@"; }
publish() { publish_into "$repo" "$@"; }

# A device's apt: its own configuration, lists, cache and dpkg root under
# FOLDER; the source is the published .sources file for SUITE, with the
# keyring where the file says, under FOLDER.
device() {
    local folder=$1 suite=$2 keyring
    rm -rf "$folder"
    mkdir -p "$folder"/etc/{sources.list.d,apt.conf.d,preferences.d} "$folder"/state/lists/partial \
        "$folder"/cache/archives/partial "$folder/log" "$folder"/root/var/lib/dpkg/{info,updates,triggers}
    touch "$folder/root/var/lib/dpkg/status"
    keyring=$(sed -n 's/^Signed-By: //p' "$repo/$package.sources")
    # In the device's dpkg root, where the keyring package puts it too.
    install -D -m 0644 "$repo/$package-archive-keyring.pgp" "$folder/root$keyring"
    sed -e "s|^Suites: .*|Suites: $suite|" -e "s|^Signed-By: |Signed-By: $folder/root|" \
        "$repo/$package.sources" >"$folder/etc/sources.list.d/$package.sources"
    cat >"$folder/apt.conf" <<CONF
Dir::Etc "$folder/etc";
Dir::State "$folder/state";
Dir::State::status "$folder/root/var/lib/dpkg/status";
Dir::Cache "$folder/cache";
Dir::Log "$folder/log";
APT::Sandbox::User "root";
APT::Architectures { "$arch"; };
DPkg::Options { "--root=$folder/root"; };
CONF
}
# apt-get and apt-cache of the device in FOLDER.
device_apt() {
    local folder=$1 tool=$2
    shift 2
    APT_CONFIG=$folder/apt.conf DEBIAN_FRONTEND=noninteractive "$tool" -q "$@"
}
installed_version() { cat "$1/root/usr/share/$package/version" 2>/dev/null || echo none; }
pool_versions() {
    find "$repo/pool/$1" -name "*_$2.deb" -printf '%f\n' | sed -E 's/^[^_]+_([^_]+)_.*/\1/' | sort -V | paste -sd ' '
}
index_versions() {
    awk -v p="$package" '$1 == "Package:" { this = $2 } $1 == "Version:" && this == p { print $2 }' \
        "$repo/dists/$1/main/binary-$2/Packages" | sort -V | paste -sd ' '
}

# Refused without REPO_KEY: one line, naming the setting, and nothing made;
# `make repo` stops before building anything.
deb10=$(make_deb 1.0)
if output=$(REPO_KEY='' bash "$publish_script" "$work/none" "bookworm=$deb10" 2>&1); then
    fail "publish without REPO_KEY succeeded"
elif [ "$(wc -l <<<"$output")" -ne 1 ] || ! grep -q 'REPO_KEY' <<<"$output"; then
    fail "publish without REPO_KEY said: $output"
elif [ -e "$work/none" ]; then
    fail "publish without REPO_KEY made the folder"
else
    ok "publish without REPO_KEY refused: $output"
fi
if output=$(make -s -C "$src" repo REPO_KEY= REPO_DIR="$work/none" 2>&1); then
    fail "make repo without REPO_KEY succeeded"
elif [ "$(wc -l <<<"$output")" -ne 1 ] || ! grep -q 'REPO_KEY' <<<"$output"; then
    fail "make repo without REPO_KEY said: $output"
else
    ok "make repo without REPO_KEY refused: $output"
fi
# A key file without a secret key, or with one behind a passphrase.
GNUPGHOME=$work/gnupg gpg --batch --armor --export >"$work/public.asc"
install -d -m 0700 "$work/gnupg-locked"
GNUPGHOME=$work/gnupg-locked gpg --batch --quiet --pinentry-mode loopback --passphrase secret \
    --quick-gen-key 'locked <locked@example.invalid>' ed25519 sign never 2>/dev/null
GNUPGHOME=$work/gnupg-locked gpg --batch --armor --pinentry-mode loopback --passphrase secret \
    --export-secret-keys >"$work/locked.asc"
GNUPGHOME=$work/gnupg-locked gpgconf --kill gpg-agent
# make_key NAME ALGORITHM: a key without passphrase in $work/NAME.asc.
make_key() {
    install -d -m 0700 "$work/gnupg-$1"
    GNUPGHOME=$work/gnupg-$1 gpg --batch --quiet --passphrase '' \
        --quick-gen-key "$1 <$1@example.invalid>" "$2" sign never 2>/dev/null
    GNUPGHOME=$work/gnupg-$1 gpg --batch --armor --export-secret-keys >"$work/$1.asc"
    GNUPGHOME=$work/gnupg-$1 gpgconf --kill gpg-agent
}
# Debian 13's apt refuses RSA below 3072 bits; an RSA-1024 key would cut
# off every Debian 13 device.
make_key rsa1024 rsa1024
make_key rsa3072 rsa3072
for case in "public.asc|one secret key" "locked.asc|without a passphrase" "rsa1024.asc|RSA, 1024 bits"; do
    IFS='|' read -r file expected <<<"$case"
    if output=$(REPO_KEY=$work/$file bash "$publish_script" "$work/none" "bookworm=$deb10" 2>&1); then
        fail "publish with $file succeeded"
    elif [ "$(wc -l <<<"$output")" -ne 1 ] || ! grep -q "$expected" <<<"$output"; then
        fail "publish with $file said: $output"
    else
        ok "publish with $file refused: $output"
    fi
done

REPO_KEY=$work/rsa3072.asc bash "$publish_script" "$work/rsa3072" "bookworm=$deb10" >/dev/null 2>"$work/publish.err" ||
    fail "publish with an RSA-3072 key failed: $(cat "$work/publish.err")"
grep -q '^Signing key: RSA, 3072 bits, fingerprint ' "$work/publish.err" ||
    fail "publish with an RSA-3072 key said: $(cat "$work/publish.err")"
ok "publish with rsa3072.asc: $(grep '^Signing key' "$work/publish.err")"

# First publish: two suites, two architectures in one of them.
deb10_arm=$(make_deb 1.0 arm64)
last=$(publish "bookworm=$deb10" "bookworm=$deb10_arm" "trixie=$deb10" 2>"$work/publish.err" | tail -n 1)
[ "$last" = "$repo" ] || fail "publish's last line is '$last'"
for suite in bookworm trixie; do
    release=$repo/dists/$suite/Release
    for field in "Origin: $package" "Label: $package" "Suite: $suite" "Codename: $suite" "Components: main" \
        "Acquire-By-Hash: yes"; do
        grep -qx "$field" "$release" || fail "$suite's Release lacks '$field'"
    done
    # Valid for a week from its Date; no hash apt takes for weak.
    valid=$(($(date -d "$(sed -n 's/^Valid-Until: //p' "$release")" +%s) - $(date -d "$(sed -n 's/^Date: //p' "$release")" +%s)))
    [ "$valid" -ge $((7 * 86400 - 5)) ] && [ "$valid" -le $((7 * 86400 + 5)) ] ||
        fail "$suite's Release is valid for $valid s after its Date, not a week"
    grep -qE '^(MD5Sum|SHA1):' "$release" && fail "$suite's Release names MD5 or SHA1 hashes"
    # Every index it names is there by its hash too.
    while read -r hash _ file; do
        cmp -s "$repo/dists/$suite/$file" "$repo/dists/$suite/$(dirname "$file")/by-hash/SHA256/$hash" ||
            fail "$suite: $file is not under by-hash/SHA256/$hash"
    done < <(sed -n '/^SHA256:/,/^[^ ]/s/^ //p' "$release")
    gpgv --keyring "$repo/$package-archive-keyring.pgp" "$repo/dists/$suite/InRelease" 2>/dev/null ||
        fail "$suite's InRelease is not signed by the published key"
    gpgv --keyring "$repo/$package-archive-keyring.pgp" "$repo/dists/$suite/Release.gpg" "$release" 2>/dev/null ||
        fail "$suite's Release.gpg does not sign Release"
done
grep -qx "Architectures: $(printf '%s\n' "$arch" arm64 | sort -u | paste -sd ' ')" "$repo/dists/bookworm/Release" ||
    fail "bookworm's Architectures: $(grep Architectures "$repo/dists/bookworm/Release")"
grep -qx "Architectures: $arch" "$repo/dists/trixie/Release" || fail "trixie's Architectures: $(grep Architectures "$repo/dists/trixie/Release")"
# The public keyring: binary, the run's key, no secret part; and no file of
# the repository holds the secret key.
keys=$(gpg --batch --with-colons --show-keys "$repo/$package-archive-keyring.pgp" 2>/dev/null)
grep -q "^fpr:::::::::$fingerprint:" <<<"$keys" || fail "the keyring does not hold the signing key"
grep -q '^sec' <<<"$keys" && fail "the keyring holds a secret key"
head -c 5 "$repo/$package-archive-keyring.pgp" | grep -q -- '-----' && fail "the keyring is armoured, not binary"
grep -rlq -e 'PRIVATE KEY' "$repo" && fail "a file of the repository holds a secret key"
while read -r file; do
    gpg --batch --list-packets "$file" 2>/dev/null | grep -q 'secret key packet' && fail "$file holds a secret key packet"
done < <(find "$repo" -type f)
sources=$(grep -v '^#' "$repo/$package.sources")
expected_sources="Types: deb
URIs: $url
Suites: bookworm
Components: main
Signed-By: /etc/apt/keyrings/$package-archive-keyring.pgp"
[ "$sources" = "$expected_sources" ] || fail "the .sources file:"$'\n'"$sources"
# The key's algorithm, its fingerprint and the keyring's SHA-256 are told;
# the SHA-256 file checks the keyring.
grep -qx "Signing key: Ed25519, 255 bits, fingerprint $fingerprint" "$work/publish.err" ||
    fail "publish did not name the key: $(cat "$work/publish.err")"
grep -qx "# Key fingerprint: $fingerprint" "$repo/$package-archive-keyring.sha256" ||
    fail "the SHA-256 file names no fingerprint: $(cat "$repo/$package-archive-keyring.sha256")"
(cd "$repo" && grep -v '^#' "$package-archive-keyring.sha256" | sha256sum --strict -c --quiet) ||
    fail "the SHA-256 file does not check the keyring"
grep -qx "Keyring SHA-256: $(grep -v '^#' "$repo/$package-archive-keyring.sha256")" "$work/publish.err" ||
    fail "publish did not print the keyring's SHA-256"
ok "published: Release fields, validity, hashes by name and by hash, signatures, the public keyring, its SHA-256 and the .sources file"

# A device installs from it over HTTP, with the published source and keyring.
dev=$work/device
device "$dev" bookworm
device_apt "$dev" apt-get update --error-on=any >"$work/apt.log" 2>&1 || fail "apt-get update failed: $(cat "$work/apt.log")"
device_apt "$dev" apt-get install -y $package >"$work/apt.log" 2>&1 || fail "apt-get install failed: $(cat "$work/apt.log")"
[ "$(installed_version "$dev")" = 1.0 ] || fail "installed $(installed_version "$dev"), not 1.0"
# What unattended-upgrades matches an origin pattern against.
grep -q "release o=$package,a=bookworm,n=bookworm,l=$package,c=main,b=$arch" <<<"$(device_apt "$dev" apt-cache policy)" ||
    fail "apt-cache policy shows no release o=$package: $(device_apt "$dev" apt-cache policy)"
ok "apt-get update and install over http://127.0.0.1:$port, the source's origin o=$package,l=$package"

# Each new publish adds a version; the newest three of each suite and
# architecture stay, in the pool and the index, and the other suite and
# architecture keep theirs.
# by_hash_named SUITE: the by-hash files its Release names.
by_hash_named() {
    sed -n '/^SHA256:/,/^[^ ]/s/^ //p' "$repo/dists/$1/Release" |
        while read -r hash _ file; do echo "$repo/dists/$1/$(dirname "$file")/by-hash/SHA256/$hash"; done
}
for version in 1.1 1.2 1.3; do
    by_hash_named bookworm >"$work/by-hash.before"
    publish "bookworm=$(make_deb "$version")" >/dev/null 2>"$work/publish.err" ||
        fail "publish of $version failed: $(cat "$work/publish.err")"
done
# A device that read the InRelease before the last publish still finds the
# indexes it names.
while read -r file; do
    [ -f "$file" ] || fail "the last publish removed ${file#"$repo"/}, named by the InRelease before it"
done <"$work/by-hash.before"
[ "$(pool_versions bookworm "$arch")" = "1.1 1.2 1.3" ] || fail "bookworm's pool holds $(pool_versions bookworm "$arch")"
[ "$(index_versions bookworm "$arch")" = "1.1 1.2 1.3" ] || fail "bookworm's index names $(index_versions bookworm "$arch")"
[ "$(pool_versions bookworm arm64)" = "1.0" ] || fail "bookworm's arm64 pool holds $(pool_versions bookworm arm64)"
[ "$(index_versions trixie "$arch")" = "1.0" ] || fail "trixie's index names $(index_versions trixie "$arch")"
grep -q "Removed ${package}_1.0_$arch.deb" "$work/publish.err" || fail "the publish did not say what it removed"
# Debian's order of versions, not the text's: 1.10 is newer than 1.9 and a
# ~ suffix is older than none.
publish "trixie=$(make_deb 1.9)" "trixie=$(make_deb 1.10~rc1)" "trixie=$(make_deb 1.10)" >/dev/null 2>&1 ||
    fail "publish of 1.9, 1.10~rc1 and 1.10 failed"
[ "$(index_versions trixie "$arch" | tr ' ' '\n' | sort | paste -sd ' ')" = "1.10 1.10~rc1 1.9" ] ||
    fail "trixie keeps $(index_versions trixie "$arch"), not 1.9 1.10~rc1 1.10"
ok "publishing again keeps the newest three versions"

# Upgrade to the newest, then a downgrade to an older kept version.
device_apt "$dev" apt-get update --error-on=any >"$work/apt.log" 2>&1 || fail "apt-get update failed: $(cat "$work/apt.log")"
device_apt "$dev" apt-get upgrade -y >"$work/apt.log" 2>&1 || fail "apt-get upgrade failed: $(cat "$work/apt.log")"
[ "$(installed_version "$dev")" = 1.3 ] || fail "upgraded to $(installed_version "$dev"), not 1.3"
device_apt "$dev" apt-get install -y --allow-downgrades "$package=1.1" >"$work/apt.log" 2>&1 ||
    fail "the downgrade failed: $(cat "$work/apt.log")"
[ "$(installed_version "$dev")" = 1.1 ] || fail "downgraded to $(installed_version "$dev"), not 1.1"
ok "apt-get upgrade to 1.3, apt-get install $package=1.1 downgrades"

# The same version again with other contents is refused; nothing changes.
before=$(cd "$repo" && find . -type f -exec sha256sum {} + | sort)
if output=$(publish "bookworm=$(make_deb 1.3 "$arch" -rebuilt)" 2>&1); then
    fail "a second 1.3 with other contents was published"
elif ! grep -q 'already, with other contents' <<<"$output"; then
    fail "a second 1.3 was refused with: $output"
fi
[ "$before" = "$(cd "$repo" && find . -type f -exec sha256sum {} + | sort)" ] || fail "the refused publish changed the repository"
# The same file again is no change to the pool.
publish "bookworm=$work/debs/1.3_$arch.deb" >/dev/null 2>&1 || fail "publishing the same file again failed"
[ "$(pool_versions bookworm "$arch")" = "1.1 1.2 1.3" ] || fail "after the same file again the pool holds $(pool_versions bookworm "$arch")"
ok "a published version with other contents is refused"

# Tampering: a file changed after signing is refused by apt-get update, and
# the device is offered nothing from it.
packages_index=$repo/dists/bookworm/main/binary-$arch/Packages
by_hash=$repo/dists/bookworm/main/binary-$arch/by-hash/SHA256
sha() { sha256sum <"$1" | cut -d ' ' -f 1; }
# Packages offers a version the publisher never signed, under its name and
# under the hash InRelease names (what apt fetches with Acquire-By-Hash).
tamper_packages() {
    local plain gz
    plain=$(sha "$packages_index")
    gz=$(sha "$packages_index.gz")
    sed -i 's/^Version: 1.3$/Version: 9.9/' "$packages_index"
    gzip -9 -n -c "$packages_index" >"$packages_index.gz"
    cp "$packages_index" "$by_hash/$plain"
    cp "$packages_index.gz" "$by_hash/$gz"
}
# The same, with InRelease's hashes and sizes made to match the new index.
tamper_inrelease() {
    local file old new
    declare -A old_hash=()
    for file in Packages Packages.gz; do old_hash[$file]=$(sha "$packages_index${file#Packages}"); done
    tamper_packages
    for file in Packages Packages.gz; do
        old=${old_hash[$file]}
        new=$(sha "$packages_index${file#Packages}")
        cp "$packages_index${file#Packages}" "$by_hash/$new"
        sed -i -E "s/^ $old +[0-9]+ /  $new $(stat -c %s "$packages_index${file#Packages}") /" "$repo/dists/bookworm/InRelease"
        grep -q " $new " "$repo/dists/bookworm/InRelease" || fail "tamper_inrelease: no hash of $file replaced"
    done
}
# InRelease names another origin.
tamper_inrelease_origin() {
    sed -i "s/^Origin: $package\$/Origin: someone-else/" "$repo/dists/bookworm/InRelease"
}
for case in tamper_packages tamper_inrelease tamper_inrelease_origin; do
    cp -a "$repo" "$work/repo.signed"
    $case
    cmp -s "$repo/dists/bookworm/InRelease" "$work/repo.signed/dists/bookworm/InRelease" &&
        cmp -s "$repo/dists/bookworm/main/binary-$arch/Packages" "$work/repo.signed/dists/bookworm/main/binary-$arch/Packages" &&
        fail "$case changed nothing"
    device "$work/tampered" bookworm
    if device_apt "$work/tampered" apt-get update --error-on=any >"$work/apt.log" 2>&1; then
        fail "$case: apt-get update accepted it: $(cat "$work/apt.log")"
    elif grep -q 'Candidate: [0-9]' <<<"$(device_apt "$work/tampered" apt-cache policy $package 2>/dev/null)"; then
        fail "$case: the refused source still offers $package"
    else
        ok "$case refused: $(grep -m 1 -E '^(E|W): ' "$work/apt.log")"
    fi
    rm -rf "$repo"
    mv "$work/repo.signed" "$repo"
done

# A key rotation, followed by a device without a hand step: the device
# installed the keyring package; the repository is signed by the old and
# the new key, its keyring package carrying both, which the device takes
# with its upgrade; then by the new key alone, and the device still
# updates and upgrades.
make_key next ed25519
cat "$work/key.asc" "$work/next.asc" >"$work/both.asc"
keyring_keys() { gpg --batch --with-colons --show-keys "$1" 2>/dev/null | awk -F: '$1 == "fpr" { print $10 }' | sort | paste -sd ' '; }
next_fingerprint=$(GNUPGHOME=$work/gnupg-next gpg --batch --with-colons --list-keys 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }')
dev_keyring=$work/rotating/root/etc/apt/keyrings/$package-archive-keyring.pgp
device "$work/rotating" bookworm
device_apt "$work/rotating" apt-get update --error-on=any >"$work/apt.log" 2>&1 &&
    device_apt "$work/rotating" apt-get install -y $package $package-archive-keyring >"$work/apt.log" 2>&1 ||
    fail "the rotating device's set-up failed: $(cat "$work/apt.log")"
signing_key=$work/both.asc
publish "bookworm=$(make_deb 1.4)" >/dev/null 2>"$work/publish.err" || fail "publish with both keys failed: $(cat "$work/publish.err")"
[ "$(grep -c '^Signing key: ' "$work/publish.err")" -eq 2 ] || fail "publish with both keys said: $(cat "$work/publish.err")"
device_apt "$work/rotating" apt-get update --error-on=any >"$work/apt.log" 2>&1 &&
    device_apt "$work/rotating" apt-get upgrade -y >"$work/apt.log" 2>&1 ||
    fail "the upgrade while both keys sign failed: $(cat "$work/apt.log")"
[ "$(keyring_keys "$dev_keyring")" = "$(printf '%s\n' "$fingerprint" "$next_fingerprint" | sort | paste -sd ' ')" ] ||
    fail "the device's keyring holds $(keyring_keys "$dev_keyring"), not both keys"
# The retirement comes from a publisher whose clock is behind the one that
# made the newest keyring package (here: a copy of it under a version from
# the year 9999, which devices take as they would any upgrade): the new
# keyring package must sort above it all the same.
newest_keyring=$(find "$repo/pool/bookworm" -name "$package-archive-keyring_*_all.deb" | sort -V | tail -n 1)
bash "$src/tests/packaging/repack_version.sh" "$newest_keyring" 9999.0101.000000 \
    "$(dirname "$newest_keyring")/$package-archive-keyring_9999.0101.000000_all.deb"
signing_key=$work/next.asc
publish "bookworm=$(make_deb 1.5)" >/dev/null 2>"$work/publish.err" || fail "publish with the new key failed: $(cat "$work/publish.err")"
[ "$(keyring_keys "$repo/$package-archive-keyring.pgp")" = "$next_fingerprint" ] ||
    fail "the retired key is still in the keyring: $(keyring_keys "$repo/$package-archive-keyring.pgp")"
device_apt "$work/rotating" apt-get update --error-on=any >"$work/apt.log" 2>&1 &&
    device_apt "$work/rotating" apt-get upgrade -y >"$work/apt.log" 2>&1 ||
    fail "the upgrade after the old key's retirement failed: $(cat "$work/apt.log")"
[ "$(installed_version "$work/rotating")" = 1.5 ] || fail "after the rotation the device runs $(installed_version "$work/rotating"), not 1.5"
[ "$(keyring_keys "$dev_keyring")" = "$next_fingerprint" ] || fail "the device's keyring holds $(keyring_keys "$dev_keyring") after the retirement"
ok "a device with the keyring package followed the rotation to the new key: 1.5 installed, its keyring the new key's"

# Freshness: eight days on, the week-old signatures have expired and a
# device refuses the repository; `make repo-sign` signs the same indexes
# again and the device updates; the older signed indexes, served again, are
# refused as expired. The device's apt, gpg and the publisher run on a clock
# moved eight days ahead.
later() { faketime -f +8d "$@"; }
update_later() { later env APT_CONFIG="$1/apt.conf" DEBIAN_FRONTEND=noninteractive apt-get -q update --error-on=any; }
cp -a "$repo/dists" "$work/dists.week-old"
device "$work/later" bookworm
if update_later "$work/later" >"$work/apt.log" 2>&1; then
    fail "an expired repository was accepted: $(cat "$work/apt.log")"
elif ! grep -q 'expired' "$work/apt.log"; then
    fail "an expired repository was refused with: $(cat "$work/apt.log")"
fi
t0=$(date +%s%3N)
later make -s -C "$src" repo-sign REPO_KEY="$signing_key" REPO_DIR="$repo" >"$work/sign.log" 2>&1 ||
    fail "make repo-sign failed: $(cat "$work/sign.log")"
sign_ms=$(($(date +%s%3N) - t0))
# Signing again with a key the devices' keyring does not hold is refused.
signed=$(sha256sum <"$repo/dists/bookworm/InRelease")
if output=$(later make -s -C "$src" repo-sign REPO_KEY="$work/rsa3072.asc" REPO_DIR="$repo" 2>&1) ||
    ! grep -q 'other keys than the published keyring' <<<"$output"; then
    fail "make repo-sign with another key: $output"
fi
[ "$signed" = "$(sha256sum <"$repo/dists/bookworm/InRelease")" ] || fail "make repo-sign with another key changed InRelease"
cmp -s "$repo/dists/bookworm/main/binary-$arch/Packages" "$work/dists.week-old/bookworm/main/binary-$arch/Packages" ||
    fail "make repo-sign changed the Packages index"
cmp -s "$repo/dists/bookworm/InRelease" "$work/dists.week-old/bookworm/InRelease" && fail "make repo-sign left InRelease as it was"
grep -qx "URIs: $url" "$repo/$package.sources" || fail "make repo-sign rewrote the .sources file: $(cat "$repo/$package.sources")"
update_later "$work/later" >"$work/apt.log" 2>&1 || fail "apt-get update after make repo-sign failed: $(cat "$work/apt.log")"
grep -q 'Candidate: 1.5' <<<"$(later env APT_CONFIG="$work/later/apt.conf" apt-cache policy $package)" ||
    fail "after make repo-sign the device is not offered 1.5"
# Served whole, as a replaying server would: their times past the moved
# clock, or the server answers "not modified" and apt keeps what it has.
mv "$repo/dists" "$work/dists.renewed"
cp -r "$work/dists.week-old" "$repo/dists"
find "$repo/dists" -type f -exec touch -d '+9 days' {} +
if update_later "$work/later" >"$work/apt.log" 2>&1 || ! grep -q 'expired' "$work/apt.log"; then
    fail "the replayed week-old InRelease was not refused as expired: $(cat "$work/apt.log")"
fi
rm -rf "$repo/dists"
mv "$work/dists.renewed" "$repo/dists"
ok "expired after a week, renewed by make repo-sign in $sign_ms ms ($(grep -m 1 '^Signed bookworm' "$work/sign.log")), a replay refused"

# The publisher runs as root: a folder someone else could change under it
# is refused before anything is written, and what a link in it pointed at
# stays as it was.
mkdir -p "$work/victim/keep" "$work/unsafe"
echo kept >"$work/victim/keep/file"
install -m 0600 /dev/null "$work/secret"
echo secret >"$work/secret"
victim_state() { (cd "$work" && find victim secret -printf '%p %m %s\n' | sort && cat secret); }
before=$(victim_state)
unsafe_owned() { mkdir "$1" && chown 65534 "$1" && ln -s "$work/victim" "$1/dists"; }
unsafe_writable() { mkdir -m 0777 "$1" && chmod 0777 "$1"; }
unsafe_link() { ln -s "$work/victim" "$1"; }
unsafe_under_link() { mkdir "$work/unsafe/real" && ln -s "$work/unsafe/real" "$work/unsafe/via"; }
unsafe_dists_link() { mkdir "$1" && ln -s "$work/victim" "$1/dists"; }
unsafe_sources_link() { mkdir "$1" && ln -s "$work/secret" "$1/$package.sources"; }
for case in "unsafe_owned|owned|owned by uid 65534" "unsafe_writable|writable|may be written by group or others" \
    "unsafe_link|link|is a symbolic link" "unsafe_under_link|via/repo|via is a symbolic link" \
    "unsafe_dists_link|dists|dists is a symbolic link" "unsafe_sources_link|sources|$package.sources is a symbolic link"; do
    IFS='|' read -r setup folder expected <<<"$case"
    $setup "$work/unsafe/$folder"
    if output=$(publish_into "$work/unsafe/$folder" "bookworm=$deb10" 2>&1); then
        fail "$setup: published into $folder"
    elif ! grep -q -- "$expected" <<<"$output"; then
        fail "$setup: refused with: $output"
    else
        ok "$setup refused: $(tail -n 1 <<<"$output")"
    fi
done
[ "$before" = "$(victim_state)" ] || fail "a refused publish changed what a link pointed at:"$'\n'"$(victim_state)"

# What names folders, files and lines is one of what it can be, checked
# before anything is made or removed.
# (\n in a case stands for a line break.)
for case in "REPO_URL=http://127.0.0.1/\nTrusted: yes|bookworm|REPO_URL must be" \
    "REPO_URL=http://127.0.0.1/ x|bookworm|REPO_URL must be" "REPO_URL=$url|sid|'sid' is not a suite" \
    "REPO_VALID_DAYS=0|bookworm|REPO_VALID_DAYS must be"; do
    IFS='|' read -r setting suite expected <<<"$case"
    setting=${setting//\\n/$'\n'}
    if output=$(env "$setting" REPO_KEY="$signing_key" bash "$publish_script" "$work/checked" "$suite=$deb10" 2>&1); then
        fail "published with $setting, $suite"
    elif ! grep -q -- "$expected" <<<"$output" || [ -e "$work/checked" ]; then
        fail "$setting, $suite: refused with: $output"
    fi
    rm -rf "$work/checked"
done
for case in "ARCH=amd64/../victim|is not a Debian architecture" "SUITE=sid|unknown Debian suite"; do
    IFS='|' read -r setting expected <<<"$case"
    if output=$(env "$setting" bash "$src/packaging/build-deb.sh" "$work/built/out" 2>&1); then
        fail "build-deb.sh with $setting succeeded"
    elif ! grep -q -- "$expected" <<<"$output" || [ -e "$work/built/out" ]; then
        fail "build-deb.sh with $setting: refused with: $output"
    fi
done
recipe=$(make -n -C "$src" deb SUITE='bookworm; touch x; #' 2>&1)
grep -q 'touch x' <<<"$recipe" && fail "make deb runs SUITE as shell code: $recipe"
ok "a bad REPO_URL, REPO_VALID_DAYS, suite or architecture refused before anything is made; make deb takes SUITE as data"

# The key is read just before the signing, into a keyring on a memory file
# system: the build (a stand-in make here) runs without it, and nothing of
# it is left. A stand-in apt-ftparchive notes the keyring the signing uses.
mkdir -p "$work/bin"
cat >"$work/bin/make" <<STANDIN
#!/bin/sh
if [ -n "\${GNUPGHOME:-}" ] && [ -d "\$GNUPGHOME" ]; then echo "keyring \$GNUPGHOME" >>"$work/during-build"; fi
echo building >>"$work/during-build"
echo "$work/debs/1.3_$arch.deb"
STANDIN
printf '#!/bin/sh\necho "$GNUPGHOME" >>"%s/signing-home"\nexec %s "$@"\n' "$work" "$(command -v apt-ftparchive)" \
    >"$work/bin/apt-ftparchive"
chmod 0755 "$work/bin/make" "$work/bin/apt-ftparchive"
PATH=$work/bin:$PATH SUITES=bookworm ARCHES=$arch publish_into "$work/built-repo" >"$work/publish.log" 2>&1 ||
    fail "the publish with a build failed: $(cat "$work/publish.log")"
[ "$(cat "$work/during-build" 2>/dev/null)" = building ] || fail "the build ran with the key: $(cat "$work/during-build" 2>/dev/null)"
home=$(head -n 1 "$work/signing-home" 2>/dev/null)
case "$(df --output=fstype "$(dirname "${home:-/}")" | tail -n 1)" in
    tmpfs | ramfs) ;;
    *) fail "the signing keyring $home is not on a memory file system" ;;
esac
[ -n "$home" ] && [ ! -e "$home" ] || fail "the signing keyring $home is left"
pgrep -f -- "$home" >/dev/null && fail "a gpg-agent of $home still runs"
ok "the key read after the build, into $home, removed with its agent"

# `make clean` leaves the repository's default folder, and with it the kept
# versions.
default_repo=$(make -s -C "$src" --no-print-directory --eval 'show-repo-dir: ; @echo $(abspath $(REPO_DIR))' show-repo-dir)
for path in $(make -s -n -C "$src" --no-print-directory clean | sed 's/^rm -rf//'); do
    removed=$(realpath -m "$src/$path")
    case "$default_repo/" in "$removed"/*) fail "make clean removes $removed, and with it the repository $default_repo" ;; esac
done
ok "make clean keeps the repository's default folder $default_repo"

[ "$failures" -eq 0 ] || exit 1
