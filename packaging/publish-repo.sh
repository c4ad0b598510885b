#!/usr/bin/env bash
# Publishes the packages into a signed apt repository and prints the
# repository's folder as the last line. A repository already there keeps what
# it holds: the new versions are added beside the older ones, of which the
# newest REPO_KEEP per suite and architecture stay for a rollback.
#
# Usage: REPO_KEY=FILE bash packaging/publish-repo.sh REPO_DIR [SUITE=DEB...]
#   REPO_DIR   the repository's folder; made when missing
#   SUITE=DEB  a package and the suite (Debian codename) it goes into; without
#              any, the packages of every suite of SUITES and architecture of
#              ARCHES are built first with `make deb SUITE=... ARCH=...`
# Settings, from the environment:
#   REPO_KEY   (required) the armoured OpenPGP secret key, without passphrase,
#              that signs the repository. It is read into a keyring of its
#              own for the run, removed at the end, and never written into
#              REPO_DIR: the repository holds only the public key.
#   REPO_URL   the address the repository is served at, written into the
#              .sources file (default: a placeholder to replace)
#   REPO_KEEP  the versions kept per package, suite and architecture
#              (default 3)
#   SUITES, ARCHES, JOBS   what is built when no package is given
#
# The layout, the one apt expects of a repository with suites:
#   dists/SUITE/{InRelease,Release,Release.gpg}
#   dists/SUITE/main/binary-ARCH/Packages{,.gz}
#   pool/SUITE/main/z/PACKAGE/PACKAGE_VERSION_ARCH.deb
#   zelvo-system-stats-archive-keyring.pgp   the public keyring
#   zelvo-system-stats.sources               the apt source, deb822
# Each suite has a pool of its own: a suite's packages are built for that
# suite's libraries, so the same version may be two different files. The
# indexes are made with apt-ftparchive and signed with gpg.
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

fail() {
    echo "publish-repo.sh: $*" >&2
    exit 1
}

[ -n "${REPO_KEY:-}" ] ||
    fail "REPO_KEY is not set: give the armoured OpenPGP secret key file that signs the repository (REPO_KEY=FILE)"
[ -f "$REPO_KEY" ] && [ -r "$REPO_KEY" ] || fail "REPO_KEY: no readable file $REPO_KEY"
repo_arg=${1:?usage: REPO_KEY=FILE publish-repo.sh REPO_DIR [SUITE=DEB...]}
shift
[[ "$keep" =~ ^[1-9][0-9]*$ ]] || fail "REPO_KEEP must be a whole number of 1 or more, not '$keep'"
for tool in apt-ftparchive gpg dpkg-deb; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/deps.sh repo)"
done

work=$(mktemp -d)
export GNUPGHOME=$work/gnupg
stale=()
published=0
cleanup() {
    # Set-aside packages go back while the indexes that name them are live.
    if [ "$published" = 0 ]; then
        for deb in "${stale[@]}"; do
            [ ! -e "$deb.stale" ] || mv "$deb.stale" "$deb"
        done
    fi
    # The agent gpg started for the run's keyring, and the keyring with it.
    [ ! -d "$GNUPGHOME" ] || gpgconf --kill gpg-agent 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
install -d -m 0700 "$GNUPGHOME"

# The signing key: exactly one secret key in the file, able to sign without
# a passphrase. gpg's own messages stay out of the output: they name the file
# and the key's user ids, nothing that is needed to act on the refusal.
gpg --batch --quiet --import "$REPO_KEY" 2>/dev/null || fail "REPO_KEY: $REPO_KEY holds no OpenPGP key gpg can read"
mapfile -t secret < <(gpg --batch --with-colons --list-secret-keys 2>/dev/null | awk -F: '
    $1 == "sec" { want = 1; next }
    $1 == "fpr" && want { print $10; want = 0 }')
[ "${#secret[@]}" -eq 1 ] || fail "REPO_KEY: $REPO_KEY must hold one secret key, it holds ${#secret[@]}"
fingerprint=${secret[0]}
sign() {
    gpg --batch --yes --quiet --pinentry-mode error --local-user "$fingerprint" --digest-algo SHA512 "$@"
}
echo probe | sign --clearsign >/dev/null 2>&1 ||
    fail "REPO_KEY: the key in $REPO_KEY cannot sign without a passphrase, or cannot sign at all"

# The packages: given, or built.
declare -a entries=()
if [ $# -gt 0 ]; then
    entries=("$@")
else
    for suite in ${SUITES:-bookworm trixie}; do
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

mkdir -p "$repo_arg"
repo=$(cd "$repo_arg" && pwd)
# One publisher at a time.
exec 9<"$repo"
flock -n 9 || fail "another publish into $repo is running"

# Checks every package before anything is written.
declare -a plan=()
for entry in "${entries[@]}"; do
    suite=${entry%%=*}
    deb=${entry#*=}
    [ "$suite" != "$entry" ] && [ -n "$suite" ] || fail "'$entry' is not SUITE=DEB"
    [[ "$suite" =~ ^[a-z][a-z0-9-]*$ ]] || fail "'$suite' is not a suite's codename"
    [ -f "$deb" ] || fail "no package $deb"
    package=$(dpkg-deb -f "$deb" Package 2>/dev/null) || fail "$deb is not a Debian package"
    version=$(dpkg-deb -f "$deb" Version)
    arch=$(dpkg-deb -f "$deb" Architecture)
    [[ "$package" =~ ^[a-z0-9][a-z0-9.+-]+$ ]] || fail "$deb: bad package name '$package'"
    pool="pool/$suite/main/${package:0:1}/$package"
    target="$pool/${package}_${version#*:}_$arch.deb"
    if [ -e "$repo/$target" ] && ! cmp -s "$deb" "$repo/$target"; then
        fail "$suite holds $package $version ($arch) already, with other contents: publish it with a higher version"
    fi
    plan+=("$suite|$deb|$target")
done

# The new packages go into the pools; the versions beyond the newest
# $keep of each package, suite and architecture are set aside, and deleted
# only once the indexes that named them are replaced.
declare -A suites=()
for step in "${plan[@]}"; do
    IFS='|' read -r suite deb target <<<"$step"
    suites[$suite]=1
    install -D -m 0644 "$deb" "$repo/$target.new"
    mv "$repo/$target.new" "$repo/$target"
    echo "Published $(basename "$target") in $suite" >&2
done
for suite in $(find "$repo/dists" "$repo/pool" -mindepth 1 -maxdepth 1 -type d ! -name '.*' -printf '%f\n' 2>/dev/null | sort -u); do
    suites[$suite]=1
done
for suite in "${!suites[@]}"; do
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

# The indexes of each suite, made beside the published ones and put in their
# place whole. The stale packages are out of the pool view meanwhile.
for deb in "${stale[@]}"; do
    mv "$deb" "$deb.stale"
done
date=$(LC_ALL=C date -u '+%a, %d %b %Y %H:%M:%S UTC')
for suite in $(printf '%s\n' "${!suites[@]}" | sort); do
    [ -d "$repo/pool/$suite" ] || continue
    next="$repo/dists/.$suite.new"
    rm -rf "$next"
    mkdir -p "$next"
    mapfile -t arches < <(find "$repo/pool/$suite" -name '*.deb' -printf '%f\n' |
        sed -E 's/.*_([^_]+)\.deb$/\1/' | sort -u)
    for arch in "${arches[@]}"; do
        mkdir -p "$next/main/binary-$arch"
        (cd "$repo" && apt-ftparchive --arch "$arch" packages "pool/$suite/main") \
            >"$next/main/binary-$arch/Packages"
        gzip -9 -n -k "$next/main/binary-$arch/Packages"
    done
    (cd "$next" && apt-ftparchive \
        -o "APT::FTPArchive::Release::Origin=$origin" \
        -o "APT::FTPArchive::Release::Label=$origin" \
        -o "APT::FTPArchive::Release::Suite=$suite" \
        -o "APT::FTPArchive::Release::Codename=$suite" \
        -o "APT::FTPArchive::Release::Architectures=${arches[*]}" \
        -o "APT::FTPArchive::Release::Components=main" \
        -o "APT::FTPArchive::Release::Description=$origin packages for Debian $suite" \
        -o "APT::FTPArchive::Release::Date=$date" \
        release .) >"$work/Release"
    mv "$work/Release" "$next/Release"
    sign --clearsign --output "$next/InRelease" "$next/Release"
    sign --armor --detach-sign --output "$next/Release.gpg" "$next/Release"
    rm -rf "$repo/dists/.$suite.old"
    [ ! -d "$repo/dists/$suite" ] || mv "$repo/dists/$suite" "$repo/dists/.$suite.old"
    mv "$next" "$repo/dists/$suite"
    rm -rf "$repo/dists/.$suite.old"
done
published=1
for deb in "${stale[@]}"; do
    rm -f "$deb.stale"
    echo "Removed $(basename "$deb"), beyond the newest $keep" >&2
done

# The public keyring and the apt source, at the root.
gpg --batch --export "$fingerprint" >"$work/$keyring_name"
mv "$work/$keyring_name" "$repo/$keyring_name"
chmod 0644 "$repo/$keyring_name"
all_suites=$(find "$repo/dists" -mindepth 1 -maxdepth 1 -type d ! -name '.*' -printf '%f\n' | sort | paste -sd ' ')
cat >"$repo/$origin.sources" <<SOURCES
# The apt source of $origin: copy to /etc/apt/sources.list.d/, with
# Suites: set to the machine's release (VERSION_CODENAME in /etc/os-release),
# one of: $all_suites
Types: deb
URIs: ${REPO_URL:-https://REPLACE-WITH-THE-REPOSITORY-ADDRESS/}
Suites: ${all_suites%% *}
Components: main
Signed-By: $keyring_path
SOURCES
chmod 0644 "$repo/$origin.sources"
[ -n "${REPO_URL:-}" ] || echo "Note: REPO_URL was not set: replace the URIs: line of $origin.sources" >&2
echo "$repo"
