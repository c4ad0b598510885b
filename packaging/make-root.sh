#!/usr/bin/env bash
# Makes, or refreshes, the root folder of a Debian suite in which the packages
# of that suite are built and checked and the suite's tests run, and prints
# its path as the last line.
#
# Usage: packaging/make-root.sh SUITE
#
# One root per suite serves every architecture: it is the build machine's own
# architecture, with arm64 and armhf added to dpkg, Debian's cross compilers
# and those architectures' libraries beside its own, lintian, qemu-user to run
# what was cross-built, and what the tests need (the test libraries, armhf's
# too, Node.js for the end-to-end peers, faketime, the software TPM and its
# tools). It is made with mmdebstrap from the mirror this machine's apt uses,
# under ROOTS_DIR (default /var/cache/zelvo-system-stats/roots), as
# SUITE-ARCH.
#
# A root is made anew when it is missing, was left half made (no stamp), its
# mirror changed, a package left the list below, or it was made more than
# ROOT_MAX_AGE_DAYS days ago (default 28). Between those, it is refreshed in
# place, as a build chroot is: when the list gained packages, or a day after
# its last refresh (REFRESH_DAYS, default 1: the suite's security and
# point-release updates reach the mirror daily), apt upgrades it and installs
# what is missing. A fresh root is used as it is, without network. A new root
# is made in a folder beside the old one and put in its place only once
# complete (dpkg need not sync its files meanwhile: an incomplete root is
# thrown away); runs for the same suite take turns while a root is made or
# refreshed. The root keeps no /usr/share/doc and no /usr/share/man: a -dev
# package of Debian 13 (libpsl-dev, rebuilt for its 64-bit time) ships a
# changelog and a manual page that differ between its architectures, so that
# its arm64 build could not be installed beside the amd64 one.
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
. "$here/suite.sh"

suite=${1:?usage: make-root.sh SUITE}
suite_load "$suite"
roots=${ROOTS_DIR:-/var/cache/zelvo-system-stats/roots}
max_age=${ROOT_MAX_AGE_DAYS:-28}
refresh_days=${REFRESH_DAYS:-1}
arch=$(dpkg --print-architecture)
foreign=(arm64 armhf)

# What the package build needs (debian/control's Build-Depends, the test
# libraries included, so that the root can build the tests too), the package
# tools, qemu-user, and the cross builds' compilers and target libraries
# (the target's libstdc++ among them: dpkg-shlibdeps looks for it there).
packages=(build-essential debhelper dpkg-dev fakeroot lintian man-db systemd
    cmake pkg-config libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libyaml-dev zlib1g-dev
    libgtest-dev libgmock-dev libcpp-httplib-dev ca-certificates openssl "$SUITE_QEMU")
for f in "${foreign[@]}"; do
    packages+=("crossbuild-essential-$f" "pkgconf:$f")
    for p in libc6-dev libstdc++6 libssl-dev libcurl4-openssl-dev libyaml-dev zlib1g-dev; do
        packages+=("$p:$f")
    done
done
# The suite's own test runs (make test-suite): the end-to-end peers (Node.js;
# their npm packages come with the source tree), the shifted clock, the
# software TPM with its tools and OpenSSL's tpm2 provider; and for the armhf
# unit tests under qemu-user, armhf's test libraries, the provider, the TCTI
# that reaches swtpm and libcurl's GnuTLS build. (libfaketime:armhf, for
# moving an emulated program's clock by hand: its count wraps at 2038, so the
# year-2038 tests move the clock with a library of their own.)
packages+=(nodejs faketime swtpm tpm2-tools tpm2-openssl)
for p in libgtest-dev libgmock-dev libcpp-httplib-dev tpm2-openssl "$SUITE_TCTI" "$SUITE_LIBCURL_GNUTLS" \
    libfaketime; do
    packages+=("$p:armhf")
done

# The mirror of this machine's apt sources (deb822 or one-line form).
mirror() {
    local uri
    uri=$(grep -hsE '^(URIs:|deb )' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
        /etc/apt/sources.list.d/*.sources |
        grep -oE 'https?://[^ ]+/debian/?( |$)' | head -n 1 | tr -d ' ')
    echo "${uri%/}"
}
url=$(mirror)
[ -n "$url" ] || {
    echo "make-root.sh: no Debian mirror in /etc/apt/sources.list*" >&2
    exit 1
}

root="$roots/$suite-$arch"
stamp="$root/.zelvo-root"
refreshed="$root/.zelvo-refreshed"
want=$(printf '%s\n' "mirror $url" "${packages[@]}" | sort)

# What the root needs done: nothing, a refresh in place, or making anew.
verdict() {
    [ -f "$stamp" ] || {
        echo make
        return
    }
    if [ -n "$(find "$stamp" -mtime +"$max_age")" ] || [ "$(grep '^mirror ' "$stamp")" != "mirror $url" ] ||
        [ -n "$(comm -23 <(sort "$stamp") <(echo "$want"))" ]; then
        echo make
    elif [ "$(cat "$stamp")" != "$want" ] || [ ! -f "$refreshed" ] ||
        [ -n "$(find "$refreshed" -mtime +"$((refresh_days - 1))")" ]; then
        echo refresh
    else
        echo fresh
    fi
}

mkdir -p "$roots"
exec 9>"$roots/.$suite-$arch.lock"
flock 9
case $(verdict) in
fresh)
    echo "$root"
    exit 0
    ;;
refresh)
    echo "Refreshing the $suite root in $root" >&2
    # Another process may be using the root read-only meanwhile: apt replaces
    # files by renaming, so such a process sees the old file or the new one.
    systemd-nspawn --quiet --register=no --keep-unit --console=pipe --machine="zelvo-refresh-$$" \
        --directory="$root" \
        --setenv=DEBIAN_FRONTEND=noninteractive -- bash -euc '
            apt-get -qq -o Acquire::Retries=3 update
            apt-get -y -qq -o Dpkg::Options::=--force-unsafe-io dist-upgrade
            apt-get -y -qq --no-install-recommends -o Dpkg::Options::=--force-unsafe-io install "$@"
            apt-get clean' - "${packages[@]}" >&2
    printf '%s\n' "$want" >"$stamp.new"
    mv "$stamp.new" "$stamp"
    touch "$refreshed"
    echo "$root"
    exit 0
    ;;
esac

new="$root.new"
rm -rf "$new"
echo "Making the $suite root in $root (mirror $url)" >&2
# The suite's security updates come from debian-security beside the mirror.
security="deb ${url}-security $suite-security main"
mmdebstrap --quiet --variant=buildd \
    --architectures="$arch,$(IFS=, && echo "${foreign[*]}")" \
    --include="$(IFS=, && echo "${packages[*]}")" \
    --aptopt='Acquire::Retries "3"' --dpkgopt=force-unsafe-io \
    --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
    "$suite" "$new" "deb $url $suite main" "deb $url $suite-updates main" "$security" >&2
printf '%s\n' "$want" >"$new/.zelvo-root"
touch "$new/.zelvo-refreshed"
rm -rf "$root"
mv "$new" "$root"
echo "$root"
