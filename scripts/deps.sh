#!/usr/bin/env bash
# Installs the Debian packages that the named groups need and that are
# missing, and nothing else (as root, or through sudo); the end-to-end peers'
# npm packages through `npm ci` from the committed lock file.
#
# Usage: scripts/deps.sh GROUP...
#   build   building and running the agent (`make demo`, `make install`)
#   unit    the unit and network tests (`make check`)
#   peers   the end-to-end peers (Node.js and the suite's npm packages,
#           faketime for the shifted clock), for `make try`
#   tpm     the software TPM and its tools, and OpenSSL's tpm2 provider,
#           for the tests and figures of a device key held in a TPM
#   test    everything `make test` runs natively: unit, peers, tpm, linklab,
#           the packaging tests (package tools, and the roots of each suite the
#           packages are built in: container) and the benchmarks' build
#   deb     the Debian package (`make deb`)
#   fuzz    libFuzzer (`make fuzz`)
#   bench   the benchmarks (`make bench`, bench/footprint.sh and
#           bench/fleet.sh: the end-to-end peers, faketime and gnuplot)
#   linklab the link lab (tests/linklab, bench/link.sh): the end-to-end
#           peers, network namespaces, the vde hub and wirefilter, nftables
#   repo    publishing the apt repository (`make repo`), and `dch` for
#           raising the version in debian/changelog
#   container
#           the check of the package under a real systemd
#           (packaging/check-in-container.sh) and the roots of each suite
#           (packaging/make-root.sh): systemd-nspawn, debootstrap, mmdebstrap
#   arm64, armhf
#           a cross build for that Debian architecture, its tests under
#           qemu-user and its package: the architecture is added to dpkg,
#           and the cross compiler and the libraries for it are installed
set -euo pipefail
cd "$(dirname "$0")/.."

[ $# -gt 0 ] || set -- build

build=(build-essential cmake pkg-config libssl-dev libcurl4-openssl-dev nlohmann-json3-dev
    libyaml-dev zlib1g-dev ca-certificates openssl)
unit=(libgtest-dev libgmock-dev libcpp-httplib-dev)
# Debian's package tools, systemd's rating of the unit's sandbox, and man
# for the manual page.
deb=(debhelper dpkg-dev fakeroot lintian systemd man-db)
# libFuzzer and the sanitizer runtimes of the suite's clang (packaging/suites:
# 16 on Debian 12, 19 on Debian 13; Debian 12's default clang 14 cannot
# compile the code: its libstdc++ hides std::expected from it).
. packaging/suite.sh
suite_load "$(suite_of_machine)"
fuzz=("clang-$SUITE_CLANG" "libclang-rt-$SUITE_CLANG-dev")
bench=(libbenchmark-dev)
# The plot of the fleet benchmark (bench/fleet.sh); not needed by `make test`.
plot=(gnuplot-nox)
# The end-to-end suite runs the agent under a shifted clock (libfaketime).
peers=(faketime)
# A software TPM served on 127.0.0.1 (swtpm), the tools that create a key in
# it (tpm2-tools), and OpenSSL's tpm2 provider that the agent loads at run
# time for a key held in a TPM (no build dependency: nothing links it).
tpm=(swtpm tpm2-tools tpm2-openssl)
# Debian containers booted under systemd-nspawn, and the roots of each suite
# that the packages are built and checked in (packaging/make-root.sh).
container=(systemd-container debootstrap mmdebstrap)
# The link lab's emulated links: namespaces and veths (iproute2), a vde hub
# and a wirefilter that delays the frames, nftables that drops some, and ping
# that measures the round trip.
linklab=(iproute2 vde-switch vde-wirefilter nftables iputils-ping)

packages=()
foreign=()
want_node=0
for group in "$@"; do
    case "$group" in
        build) packages+=("${build[@]}") ;;
        unit) packages+=("${build[@]}" "${unit[@]}") ;;
        peers)
            packages+=("${peers[@]}")
            want_node=1
            ;;
        tpm) packages+=("${tpm[@]}") ;;
        test)
            packages+=("${build[@]}" "${unit[@]}" "${deb[@]}" "${bench[@]}" "${peers[@]}" "${tpm[@]}"
                "${container[@]}" "${linklab[@]}")
            want_node=1
            ;;
        deb) packages+=("${build[@]}" "${deb[@]}") ;;
        fuzz) packages+=("${build[@]}" "${fuzz[@]}") ;;
        bench)
            packages+=("${build[@]}" "${bench[@]}" "${plot[@]}" "${peers[@]}")
            want_node=1
            ;;
        container) packages+=("${container[@]}") ;;
        linklab)
            packages+=("${linklab[@]}")
            want_node=1
            ;;
        # packaging/publish-repo.sh: apt-ftparchive, gpg; and dch, which raises
        # the version in debian/changelog for the next publication.
        repo) packages+=(apt-utils gnupg devscripts) ;;
        arm64 | armhf)
            foreign+=("$group")
            # The cross compiler, the target's pkg-config (which finds the
            # target's libraries), qemu-user to run what was built, and the
            # target's libraries the agent and its tests link.
            packages+=("${build[@]}" "crossbuild-essential-$group" "pkgconf:$group"
                "$SUITE_QEMU")
            # (libcurl's GnuTLS build: the test that the agent refuses it.)
            # OpenSSL's tpm2 provider and the TCTI that reaches swtpm are
            # the target's too: the emulated tests load them at run time and
            # talk to the machine's own swtpm (the `test` group's).
            for p in libssl-dev libcurl4-openssl-dev libyaml-dev zlib1g-dev "$SUITE_LIBCURL_GNUTLS" \
                "${unit[@]}" tpm2-openssl "$SUITE_TCTI"; do
                packages+=("$p:$group")
            done
            ;;
        *)
            echo "deps.sh: unknown group '$group'" >&2
            exit 2
            ;;
    esac
done

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# Another apt may hold the lock (unattended upgrades): wait for it.
apt_get() {
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 "$@"
}

need_update=0
for arch in "${foreign[@]}"; do
    if [ "$arch" != "$(dpkg --print-architecture)" ] &&
        ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        echo "Adding the Debian architecture $arch"
        $sudo dpkg --add-architecture "$arch"
        need_update=1
    fi
done

# Node.js runs the end-to-end peers; the identity provider package needs
# Node.js 20 or newer. An older or missing node is replaced from apt.
force_nodejs=0
if [ "$want_node" = 1 ]; then
    node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
    if [ "$node_major" -lt 20 ] || ! command -v npm >/dev/null 2>&1; then
        force_nodejs=1
    fi
fi

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "$force_nodejs" = 1 ]; then
    missing+=(nodejs)
fi

if [ ${#missing[@]} -gt 0 ] || [ "$need_update" = 1 ]; then
    apt_get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing missing packages: ${missing[*]}"
    apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The end-to-end peers; reinstalled only when the lock file changed.
if [ "$want_node" = 1 ] && [ -f tests/e2e/package-lock.json ]; then
    stamp=tests/e2e/node_modules/.lock-stamp
    if [ ! -f "$stamp" ] || ! cmp -s tests/e2e/package-lock.json "$stamp"; then
        (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
        cp tests/e2e/package-lock.json "$stamp"
    fi
fi
