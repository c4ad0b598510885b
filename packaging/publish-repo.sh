#!/usr/bin/env bash
# Publishes the packages into a signed apt repository and prints the
# repository's folder as the last line. A repository already there keeps what
# it holds: the new versions are added beside the older ones, of which the
# newest REPO_KEEP per suite and architecture stay for a rollback.
#
# Usage: REPO_KEY=FILE bash packaging/publish-repo.sh REPO_DIR [SUITE=DEB...]
#        REPO_KEY=FILE bash packaging/publish-repo.sh --sign-only REPO_DIR
#   REPO_DIR   the repository's folder; made when missing. It, and every
#              folder above it, must be root's alone and no link (a folder
#              above it that others may write only with its sticky bit), and
#              nothing in it may be a link: the publisher runs as root.
#   SUITE=DEB  a package and the suite (Debian codename, one of
#              packaging/suites) it goes into; without any, the packages of
#              every suite of SUITES and architecture of ARCHES are built
#              first with `make deb SUITE=... ARCH=...`
#   --sign-only  signs the suites' indexes again as they are, with a fresh
#              Date and Valid-Until (`make repo-sign`): run it more often
#              than the validity, or devices refuse the repository as expired
# Settings, from the environment:
#   REPO_KEY   (required) the armoured OpenPGP secret key, without passphrase,
#              that signs the repository: Ed25519, Ed448, or RSA of 3072 bits
#              or more. It is read into a keyring of the run's own on a
#              memory file system (/dev/shm) just before the signing and
#              removed at the end; it is never written into REPO_DIR: the
#              repository holds only the public key.
#   REPO_URL   the address the repository is served at (http:// or https://),
#              written into the .sources file (default: a placeholder)
#   REPO_KEEP  the versions kept per package, suite and architecture
#              (default 3)
#   REPO_VALID_DAYS  the days a signature is valid for: each Release says
#              Valid-Until that much after its Date (default 7)
#   SUITES, ARCHES, JOBS   what is built when no package is given
#
# The layout, the one apt expects of a repository with suites:
#   dists/SUITE/{InRelease,Release,Release.gpg}
#   dists/SUITE/main/binary-ARCH/Packages{,.gz}
#   dists/SUITE/main/binary-ARCH/by-hash/SHA256/HASH   the same indexes, by hash
#   pool/SUITE/main/z/PACKAGE/PACKAGE_VERSION_ARCH.deb
#   zelvo-system-stats-archive-keyring.pgp         the public keyring
#   zelvo-system-stats-archive-keyring.sha256      its SHA-256 and the key's
#                                                  fingerprint, to publish
#                                                  out of band
#   zelvo-system-stats.sources                     the apt source, deb822
# Each suite has a pool of its own: a suite's packages are built for that
# suite's libraries, so the same version may be two different files. The
# indexes are made with apt-ftparchive and signed with gpg. Every file is
# written under a temporary name and renamed into place, the indexes before
# the InRelease file that names them: with Acquire-By-Hash, a device that
# fetches while a publish runs gets the indexes its InRelease names.
#
# A package whose version the suite holds already with other contents is
# refused, and nothing is published: a device that installed the first file
# would never be offered the second.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
origin=zelvo-system-stats
keyring_name=$origin-archive-keyring.pgp
keyring_path=/etc/apt/keyrings/$keyring_name
keep=${REPO_KEEP:-3}
valid_days=${REPO_VALID_DAYS:-7}
# The by-hash indexes kept per architecture: those of the last few publishes,
# for a device that read an earlier InRelease.
by_hash_keep=6

fail() {
    echo "publish-repo.sh: $*" >&2
    exit 1
}
# shellcheck source=packaging/suite.sh
source "$src/packaging/suite.sh"
# shellcheck source=packaging/root-only.sh
source "$src/packaging/root-only.sh"
known_suite() { suite_load "$1" 2>/dev/null || fail "'$1' is not a suite of packaging/suites ($(suite_names | paste -sd ' '))"; }

sign_only=0
if [ "${1:-}" = --sign-only ]; then
    sign_only=1
    shift
fi
[ -n "${REPO_KEY:-}" ] ||
    fail "REPO_KEY is not set: give the armoured OpenPGP secret key file that signs the repository (REPO_KEY=FILE)"
[ -f "$REPO_KEY" ] && [ -r "$REPO_KEY" ] || fail "REPO_KEY: no readable file $REPO_KEY"
repo_arg=${1:?usage: REPO_KEY=FILE publish-repo.sh [--sign-only] REPO_DIR [SUITE=DEB...]}
shift
[ "$sign_only" = 0 ] || [ $# -eq 0 ] || fail "--sign-only takes no packages"
[[ "$keep" =~ ^[1-9][0-9]*$ ]] || fail "REPO_KEEP must be a whole number of 1 or more, not '$keep'"
[[ "$valid_days" =~ ^[1-9][0-9]{0,3}$ ]] || fail "REPO_VALID_DAYS must be a whole number of days from 1 to 9999, not '$valid_days'"
url=${REPO_URL:-https://REPLACE-WITH-THE-REPOSITORY-ADDRESS/}
[[ "$url" =~ ^https?://[^[:space:][:cntrl:]]+$ ]] ||
    fail "REPO_URL must be an http:// or https:// address without spaces or control characters"
for tool in apt-ftparchive gpg gpgconf dpkg-deb dpkg-architecture; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/deps.sh repo)"
done
# What is built, checked before anything is: a suite of the table, an
# architecture dpkg knows.
declare -a entries=()
if [ "$sign_only" = 0 ] && [ $# -eq 0 ]; then
    for suite in ${SUITES:-$(suite_names)}; do known_suite "$suite"; done
    for arch in ${ARCHES:-$(dpkg --print-architecture)}; do
        dpkg-architecture -L | grep -xF -- "$arch" >/dev/null || fail "'$arch' is not a Debian architecture (dpkg-architecture -L)"
    done
fi
for entry in "$@"; do
    suite=${entry%%=*}
    [ "$suite" != "$entry" ] && [ -n "$suite" ] || fail "'$entry' is not SUITE=DEB"
    known_suite "$suite"
    entries+=("$entry")
done

memory=/dev/shm
[ -d "$memory" ] && [ -w "$memory" ] || memory=/run
work=$(mktemp -d)
keyring_dir=""
stale=()
published=0
key_close() {
    # The agent gpg started for the run's keyring, and the keyring with it.
    if [ -n "$keyring_dir" ]; then
        GNUPGHOME=$keyring_dir gpgconf --kill gpg-agent 2>/dev/null || true
        rm -rf "$keyring_dir"
    fi
    keyring_dir=""
    unset GNUPGHOME
}
cleanup() {
    # Set-aside packages go back while the indexes that name them are live.
    if [ "$published" = 0 ]; then
        for deb in "${stale[@]}"; do
            [ ! -e "$deb.stale" ] || mv "$deb.stale" "$deb"
        done
    fi
    key_close
    rm -rf "$work"
    # The temporary files of this run's publish, while it holds the lock.
    [ "${locked:-0}" = 0 ] || find "$repo" -name '.*.new' -prune -exec rm -rf {} + 2>/dev/null || true
}
trap cleanup EXIT

# The signing key: one secret key in the file, or two during a rotation
# (the old and the new: each signs, the keyring carries both), of a strong
# algorithm, able to sign without a passphrase, in a keyring on a memory
# file system. gpg's own messages stay out of the output: they name the file
# and the key's user ids, nothing that is needed to act on the refusal.
key_open() {
    local fpr
    keyring_dir=$(mktemp -d -p "$memory" zelvo-publish.XXXXXXXX)
    export GNUPGHOME=$keyring_dir
    gpg --batch --quiet --import "$REPO_KEY" 2>/dev/null || fail "REPO_KEY: $REPO_KEY holds no OpenPGP key gpg can read"
    mapfile -t fingerprints < <(gpg --batch --with-colons --list-secret-keys 2>/dev/null | awk -F: '
        $1 == "sec" { want = 1; next }
        $1 == "fpr" && want { print $10; want = 0 }')
    [ "${#fingerprints[@]}" -ge 1 ] && [ "${#fingerprints[@]}" -le 2 ] ||
        fail "REPO_KEY: $REPO_KEY must hold one secret key, or two during a key rotation; it holds ${#fingerprints[@]}"
    key_lines=()
    for fpr in "${fingerprints[@]}"; do
        key_strength "$fpr"
        echo probe | gpg --batch --yes --quiet --pinentry-mode error --local-user "$fpr" --clearsign >/dev/null 2>&1 ||
            fail "REPO_KEY: the key in $REPO_KEY cannot sign without a passphrase, or cannot sign at all"
    done
}
# Every key of FINGERPRINT that can sign (the primary key or a subkey):
# Ed25519, Ed448, or RSA of 3072 bits or more; Debian 13's apt refuses the
# rest.
key_strength() {
    local line="" type bits algo curve caps name
    while IFS=: read -r type _ bits algo _ _ _ _ _ _ _ caps _ _ _ _ curve _; do
        [ "$type" = sec ] || [ "$type" = ssb ] || continue
        [[ "$caps" == *s* ]] || continue
        case "$algo:$curve" in
            1:* | 3:*) name=RSA ;;
            22:ed25519 | 22:Ed25519) name=Ed25519 ;;
            22:ed448 | 22:Ed448) name=Ed448 ;;
            *) name="algorithm $algo${curve:+ ($curve)}" ;;
        esac
        line="$name, $bits bits"
        case "$name" in
            Ed25519 | Ed448) ;;
            RSA) [ "$bits" -ge 3072 ] || fail "REPO_KEY: the key is $line: sign with Ed25519, Ed448 or RSA of 3072 bits or more" ;;
            *) fail "REPO_KEY: the key is of $line: sign with Ed25519, Ed448 or RSA of 3072 bits or more" ;;
        esac
    done < <(gpg --batch --with-colons --list-secret-keys "$1" 2>/dev/null)
    [ -n "$line" ] || fail "REPO_KEY: the key in $REPO_KEY cannot sign"
    key_lines+=("Signing key: $line, fingerprint $1")
}
sign() {
    local -a users=()
    for fpr in "${fingerprints[@]}"; do users+=(--local-user "$fpr"); done
    gpg --batch --yes --quiet --pinentry-mode error "${users[@]}" --digest-algo SHA512 "$@"
}
# The key is checked now and read again just before the signing: it is off
# every file system while the packages build. Its public part, the keyring,
# is kept.
key_open
printf '%s\n' "${key_lines[@]}" >&2
gpg --batch --export "${fingerprints[@]}" >"$work/$keyring_name"
key_close

# The folder, before anything is written: root's alone all the way down,
# no link in it.
root_path "$repo_arg"
repo=$(cd "$repo_arg" && pwd -P)
link=$(find "$repo" -type l -print -quit)
[ -z "$link" ] || fail "$link is a symbolic link: the repository holds none"
# Signing again keeps the keys: devices trust the published keyring, and a
# new key reaches them only through the keyring package of a publish.
key_set() { GNUPGHOME=$work/show gpg --batch --with-colons --show-keys "$1" 2>/dev/null | awk -F: '$1 == "pub" { p = 1 } $1 == "fpr" && p { print $10; p = 0 }' | sort | paste -sd ' '; }
install -d -m 0700 "$work/show"
if [ "$sign_only" = 1 ] && [ "$(key_set "$work/$keyring_name")" != "$(key_set "$repo/$keyring_name")" ]; then
    fail "REPO_KEY holds other keys than the published keyring: change keys with a publish (make repo), not --sign-only"
fi

# install_new FILE MODE DEST: FILE put in place as DEST, through a temporary
# name beside it.
install_new() {
    local dest=$3 tmp
    tmp="$(dirname "$dest")/.$(basename "$dest").new"
    install -D -m "$2" "$1" "$tmp"
    mv -f "$tmp" "$dest"
}

# The packages: given, or built.
if [ "$sign_only" = 0 ] && [ ${#entries[@]} -eq 0 ]; then
    for suite in ${SUITES:-$(suite_names)}; do
        for arch in ${ARCHES:-$(dpkg --print-architecture)}; do
            echo "Building the package of $suite for $arch" >&2
            # ARCH names a cross build; this machine's own is the default.
            [ "$arch" != "$(dpkg --print-architecture)" ] || arch=""
            built=$(make -C "$src" --no-print-directory deb SUITE="$suite" ARCH="$arch" \
                ${JOBS:+JOBS=$JOBS} | tee /dev/stderr | tail -n 1)
            # The next build may use the same folder: keep this one's file.
            mkdir -p "$work/built/$suite"
            cp "$built" "$work/built/$suite/"
            entries+=("$suite=$work/built/$suite/$(basename "$built")")
        done
    done
fi

# One publisher at a time.
exec 9<"$repo"
flock -n 9 || fail "another publish into $repo is running"
locked=1

# publish_pool: every package checked before anything is written; then the
# new packages go into the pools, and the versions beyond the newest $keep
# of each package, suite and architecture are set aside, deleted only once
# the indexes that named them are replaced.
publish_pool() {
    local entry suite deb package version arch pool target step folder name v i
    local -a plan=() versions
    for entry in "${entries[@]}"; do
        suite=${entry%%=*}
        deb=${entry#*=}
        [ -f "$deb" ] || fail "no package $deb"
        package=$(dpkg-deb -f "$deb" Package 2>/dev/null) || fail "$deb is not a Debian package"
        version=$(dpkg-deb -f "$deb" Version)
        arch=$(dpkg-deb -f "$deb" Architecture)
        [[ "$package" =~ ^[a-z0-9][a-z0-9.+-]+$ ]] || fail "$deb: bad package name '$package'"
        [[ "$version" =~ ^[A-Za-z0-9.+:~-]+$ ]] || fail "$deb: bad version '$version'"
        [[ "$arch" =~ ^[a-z0-9-]+$ ]] || fail "$deb: bad architecture '$arch'"
        pool="pool/$suite/main/${package:0:1}/$package"
        target="$pool/${package}_${version#*:}_$arch.deb"
        if [ -e "$repo/$target" ] && ! cmp -s "$deb" "$repo/$target"; then
            fail "$suite holds $package $version ($arch) already, with other contents: publish it with a higher version"
        fi
        plan+=("$suite|$deb|$target")
    done
    for step in "${plan[@]}"; do
        IFS='|' read -r suite deb target <<<"$step"
        install_new "$deb" 0644 "$repo/$target"
        echo "Published $(basename "$target") in $suite" >&2
    done
    for suite in $(suite_names); do
        [ -d "$repo/pool/$suite" ] || continue
        # Each package and architecture: its versions, newest first.
        while read -r folder; do
            declare -A by_arch=()
            for deb in "$folder"/*.deb; do
                [ -e "$deb" ] || continue
                name=${deb##*/}
                arch=${name##*_}
                by_arch[${arch%.deb}]+="$deb"$'\n'
            done
            for arch in "${!by_arch[@]}"; do
                # Newest first, in Debian's order of versions.
                versions=()
                while read -r deb; do
                    [ -n "$deb" ] || continue
                    v=$(dpkg-deb -f "$deb" Version)
                    for ((i = 0; i <= ${#versions[@]}; i++)); do
                        if [ "$i" -eq "${#versions[@]}" ] ||
                            dpkg --compare-versions "$v" gt "$(dpkg-deb -f "${versions[i]}" Version)"; then
                            versions=("${versions[@]:0:i}" "$deb" "${versions[@]:i}")
                            break
                        fi
                    done
                done <<<"${by_arch[$arch]}"
                for ((i = keep; i < ${#versions[@]}; i++)); do
                    stale+=("${versions[i]}")
                done
            done
            unset by_arch
        done < <(find "$repo/pool/$suite" -mindepth 3 -maxdepth 3 -type d)
    done
    # The stale packages are out of the pool view while the indexes are made.
    for deb in "${stale[@]}"; do
        mv "$deb" "$deb.stale"
    done
}
# keyring_package: the package that puts the keyring where the source's
# Signed-By: names it, added to every suite the repository holds or gets.
# Devices that installed it take a new keyring (a key rotation) with their
# upgrades, signed by a key they trust already. A new version is made only
# when the keyring changed; its version is the time it was made, or, should
# that not sort above the newest keyring package (a keyring changed within
# the same second, or on a clock behind the one that made the newest), the
# newest's version with ".1" added: devices take only a higher version.
keyring_package() {
    local newest newest_version tree version maintainer suite
    local -A targets=()
    mkdir -p "$repo/pool"
    newest=$(find "$repo/pool" -name "$origin-archive-keyring_*_all.deb" -printf '%f\n' | sort -V | tail -n 1)
    newest=${newest:+$(find "$repo/pool" -name "$newest" -print -quit)}
    if [ -z "$newest" ] || ! dpkg-deb --fsys-tarfile "$newest" | tar -xOf - ".$keyring_path" |
        cmp -s - "$work/$keyring_name"; then
        version=$(date -u +%Y.%m%d.%H%M%S)
        if [ -n "$newest" ]; then
            newest_version=$(dpkg-deb -f "$newest" Version)
            dpkg --compare-versions "$version" gt "$newest_version" || version=$newest_version.1
        fi
        maintainer=$(sed -n 's/^Maintainer: //p' "$src/debian/control")
        tree=$work/keyring-package
        install -D -m 0644 "$work/$keyring_name" "$tree$keyring_path"
        mkdir -p "$tree/DEBIAN"
        cat >"$tree/DEBIAN/control" <<CONTROL
Package: $origin-archive-keyring
Version: $version
Architecture: all
Maintainer: $maintainer
Section: misc
Priority: optional
Description: OpenPGP keyring of the $origin apt repository
 The public keys that sign the repository of $origin, where its apt
 source's Signed-By: names them. A new version carries a new key before the
 repository is signed by it alone.
CONTROL
        newest=$work/$origin-archive-keyring_${version}_all.deb
        dpkg-deb --root-owner-group -Zxz --build "$tree" "$newest" >/dev/null
    fi
    for suite in $(suite_names); do
        [ ! -d "$repo/pool/$suite" ] || targets[$suite]=1
    done
    for entry in "${entries[@]}"; do targets[${entry%%=*}]=1; done
    for suite in "${!targets[@]}"; do entries+=("$suite=$newest"); done
}
if [ "$sign_only" = 0 ]; then
    keyring_package
    publish_pool
fi

# The suites of the repository: those of the table that it holds.
declare -A suites=()
for suite in $(suite_names); do
    [ ! -d "$repo/pool/$suite" ] || suites[$suite]=1
done

# index_suite SUITE STAGE: the suite's Packages indexes made in STAGE, or
# with --sign-only copied there from the published ones; then its Release,
# with Date and Valid-Until from now, and signed.
index_suite() {
    local suite=$1 stage=$2 arch
    local -a arches
    mkdir -p "$stage"
    if [ "$sign_only" = 1 ]; then
        mapfile -t arches < <(find "$repo/dists/$suite/main" -mindepth 1 -maxdepth 1 -name 'binary-*' -printf '%f\n' |
            sed 's/^binary-//' | sort)
        [ ${#arches[@]} -gt 0 ] || fail "$suite has no index to sign: publish packages first"
        for arch in "${arches[@]}"; do
            mkdir -p "$stage/main/binary-$arch"
            cp "$repo/dists/$suite/main/binary-$arch/Packages" "$repo/dists/$suite/main/binary-$arch/Packages.gz" \
                "$stage/main/binary-$arch/"
        done
    else
        # A package of architecture all is in the index of every other.
        mapfile -t arches < <(find "$repo/pool/$suite" -name '*.deb' -printf '%f\n' |
            sed -E 's/.*_([^_]+)\.deb$/\1/' | grep -vx all | sort -u)
        [ ${#arches[@]} -gt 0 ] || arches=("$(dpkg --print-architecture)")
        for arch in "${arches[@]}"; do
            mkdir -p "$stage/main/binary-$arch"
            (cd "$repo" && apt-ftparchive --arch "$arch" packages "pool/$suite/main") \
                >"$stage/main/binary-$arch/Packages"
            gzip -9 -n -k "$stage/main/binary-$arch/Packages"
        done
    fi
    # SHA256 alone: apt takes MD5 and SHA1 for weak, and fetches by-hash
    # under the strongest hash Release names.
    (cd "$stage" && apt-ftparchive \
        -o "APT::FTPArchive::Release::Origin=$origin" \
        -o "APT::FTPArchive::Release::Label=$origin" \
        -o "APT::FTPArchive::Release::Suite=$suite" \
        -o "APT::FTPArchive::Release::Codename=$suite" \
        -o "APT::FTPArchive::Release::Architectures=${arches[*]}" \
        -o "APT::FTPArchive::Release::Components=main" \
        -o "APT::FTPArchive::Release::Description=$origin packages for Debian $suite" \
        -o "APT::FTPArchive::Release::Date=$date" \
        -o "APT::FTPArchive::Release::ValidTime=$((valid_days * 86400))" \
        -o "APT::FTPArchive::Release::Acquire-By-Hash=yes" \
        -o "APT::FTPArchive::Release::MD5=false" \
        -o "APT::FTPArchive::Release::SHA1=false" \
        -o "APT::FTPArchive::Release::SHA512=false" \
        release .) >"$work/Release"
    mv "$work/Release" "$stage/Release"
    sign --clearsign --output "$stage/InRelease" "$stage/Release"
    sign --armor --detach-sign --output "$stage/Release.gpg" "$stage/Release"
}

# place_suite SUITE STAGE: the staged files put in place, in the order a
# device that fetches meanwhile needs: the indexes by hash, the indexes by
# name, Release and Release.gpg, InRelease last.
place_suite() {
    local suite=$1 stage=$2 dists=$repo/dists/$1 arch folder file hash
    for folder in "$stage"/main/binary-*; do
        arch=${folder##*/binary-}
        for file in Packages Packages.gz; do
            hash=$(sha256sum <"$folder/$file" | cut -d ' ' -f 1)
            # One there already is made the newest: the pruning below keeps
            # the newest, and this InRelease names it.
            if [ -e "$dists/main/binary-$arch/by-hash/SHA256/$hash" ]; then
                touch "$dists/main/binary-$arch/by-hash/SHA256/$hash"
            else
                install_new "$folder/$file" 0644 "$dists/main/binary-$arch/by-hash/SHA256/$hash"
            fi
        done
        for file in Packages Packages.gz; do
            install_new "$folder/$file" 0644 "$dists/main/binary-$arch/$file"
        done
    done
    # HTTP's Last-Modified counts whole seconds: an InRelease replaced in the
    # second it was written would be "not modified" to a device that
    # fetched the first one in that second.
    for _ in $(seq 11); do
        [ -e "$dists/InRelease" ] && [ "$(stat -c %Y "$dists/InRelease")" -ge "$(date +%s)" ] || break
        sleep 0.1
    done
    for file in Release Release.gpg InRelease; do
        install_new "$stage/$file" 0644 "$dists/$file"
    done
    # An architecture the pool no longer holds; the by-hash indexes beyond
    # the newest few.
    for folder in "$dists"/main/binary-*; do
        [ -d "$folder" ] || continue
        [ -d "$stage/main/${folder##*/}" ] || rm -rf "$folder"
        [ ! -d "$folder/by-hash/SHA256" ] ||
            find "$folder/by-hash/SHA256" -maxdepth 1 -type f -printf '%T@ %p\n' | sort -rn |
            tail -n +$((by_hash_keep + 1)) | cut -d ' ' -f 2- | xargs -r rm -f
    done
}

key_open
date=$(LC_ALL=C date -u '+%a, %d %b %Y %H:%M:%S UTC')
for suite in $(printf '%s\n' "${!suites[@]}" | sort); do
    stage="$repo/dists/.$suite.new"
    rm -rf "$stage"
    index_suite "$suite" "$stage"
    place_suite "$suite" "$stage"
    rm -rf "$stage"
    echo "Signed $suite, valid until $(sed -n 's/^Valid-Until: //p' "$repo/dists/$suite/Release")" >&2
done
[ ${#suites[@]} -gt 0 ] || fail "$repo holds no suite: publish packages first"
published=1
for deb in "${stale[@]}"; do
    rm -f "$deb.stale"
    echo "Removed $(basename "$deb"), beyond the newest $keep" >&2
done

# The public keyring, its SHA-256 and the key's fingerprint, and the apt
# source, at the root; signing again leaves them as the publish wrote them.
if [ "$sign_only" = 1 ]; then
    echo "$repo"
    exit 0
fi
install_new "$work/$keyring_name" 0644 "$repo/$keyring_name"
keyring_sha256=$(sha256sum <"$repo/$keyring_name" | cut -d ' ' -f 1)
{
    echo "# The repository's signing key and the SHA-256 of its keyring: publish them"
    echo "# apart from the repository, for devices to check the keyring against."
    printf '# Key fingerprint: %s\n' "${fingerprints[@]}"
    echo "$keyring_sha256  $keyring_name"
} >"$work/keyring.sha256"
install_new "$work/keyring.sha256" 0644 "$repo/$origin-archive-keyring.sha256"
printf 'Key fingerprint: %s\n' "${fingerprints[@]}" >&2
echo "Keyring SHA-256: $keyring_sha256  $keyring_name" >&2
all_suites=$(printf '%s\n' "${!suites[@]}" | sort | paste -sd ' ')
cat >"$work/sources" <<SOURCES
# The apt source of $origin: copy to /etc/apt/sources.list.d/, with
# Suites: set to the machine's release (VERSION_CODENAME in /etc/os-release),
# one of: $all_suites
Types: deb
URIs: $url
Suites: ${all_suites%% *}
Components: main
Signed-By: $keyring_path
SOURCES
install_new "$work/sources" 0644 "$repo/$origin.sources"
[ -n "${REPO_URL:-}" ] || echo "Note: REPO_URL was not set: replace the URIs: line of $origin.sources" >&2
echo "$repo"
