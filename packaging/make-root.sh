#!/usr/bin/env bash
# Makes, or refreshes, the root folder of a Debian suite in which the packages
# of that suite are built and checked, and prints its path as the last line.
#
# Usage: packaging/make-root.sh SUITE
#
# One root per suite serves every architecture: it is the build machine's own
# architecture, with arm64 and armhf added to dpkg, Debian's cross compilers
# and those architectures' libraries beside its own, lintian, and qemu-user
# to run what was cross-built. It is made with mmdebstrap from the mirror this
# machine's apt uses, under ROOTS_DIR (default
# /var/cache/zelvo-system-stats/roots), as SUITE-ARCH.
#
# A root is made anew when it is missing or stale. Stale means one of:
#   - made more than ROOT_MAX_AGE_DAYS days ago (default 7): security and
#     point-release updates of the suite have reached the mirror since;
#   - its package list differs from the one below (this script changed);
#   - it was left half made (no stamp).
# A fresh root is used as it is, without network. A new root is made in a
# folder beside the old one and put in its place only once complete (dpkg
# need not sync its files meanwhile: an incomplete root is thrown away); two
# runs for the same suite take turns. The root keeps no /usr/share/doc and
# no /usr/share/man: a -dev package of Debian 13 (libpsl-dev, rebuilt for
# its 64-bit time) ships a changelog and a manual page that differ between
# its architectures, so that its arm64 build could not be installed beside
# the amd64 one.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/suite.sh"

suite=${1:?usage: make-root.sh SUITE}
suite_load "$suite"
roots=${ROOTS_DIR:-/var/cache/zelvo-system-stats/roots}
max_age=${ROOT_MAX_AGE_DAYS:-7}
arch=$(dpkg --print-architecture)
foreign=(arm64 armhf)

# What the package build needs (debian/control's Build-Depends, the test
# libraries included, so that the root can build the tests too), the package
# tools, qemu-user, and the cross builds' compilers and target libraries.
packages=(build-essential debhelper dpkg-dev fakeroot lintian man-db systemd
    cmake pkg-config libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libyaml-dev zlib1g-dev
    libgtest-dev libgmock-dev libcpp-httplib-dev ca-certificates openssl "$SUITE_QEMU")
for f in "${foreign[@]}"; do
    packages+=("crossbuild-essential-$f" "pkgconf:$f")
    for p in libc6-dev libssl-dev libcurl4-openssl-dev libyaml-dev zlib1g-dev; do
        packages+=("$p:$f")
    done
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
want=$(printf '%s\n' "mirror $url" "${packages[@]}" | sort)

fresh() {
    [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] &&
        [ -n "$(find "$stamp" -mtime -"$max_age")" ]
}

mkdir -p "$roots"
exec 9>"$roots/.$suite-$arch.lock"
flock 9
if fresh; then
    echo "$root"
    exit 0
fi

mkdir -p "$roots"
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
rm -rf "$root"
mv "$new" "$root"
echo "$root"
