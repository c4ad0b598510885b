#!/usr/bin/env bash
# Installs the build and test dependencies that are missing, and nothing else.
# Debian packages through apt-get (as root, or through sudo), the end-to-end
# peers' npm packages through `npm ci` from the committed lock file.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
    build-essential cmake pkg-config
    libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev
    libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
    ca-certificates openssl
    # `make deb` and the packaging tests: Debian's package tools, systemd's
    # rating of the unit's sandbox, and man for the manual page.
    debhelper dpkg-dev fakeroot lintian systemd man-db
    # `make fuzz`: libFuzzer and the sanitizer runtimes of clang 16 (clang 14
    # cannot compile the code: its libstdc++ hides std::expected from it).
    clang-16 libclang-rt-16-dev
)
# The end-to-end suite runs the agent under a shifted clock (libfaketime).
packages+=(faketime)
# Node.js runs the end-to-end peers; the identity provider package needs
# Node.js 20 or newer. An older or missing node is replaced from apt.
node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if [ "$node_major" -lt 20 ] || ! command -v npm >/dev/null 2>&1; then
    packages+=(nodejs)
    apt_force_nodejs=1
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${apt_force_nodejs:-0}" = 1 ] && [[ ! " ${missing[*]} " =~ " nodejs " ]]; then
    missing+=(nodejs)
fi

if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing missing packages: ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The end-to-end peers; reinstalled only when the lock file changed.
if [ -f tests/e2e/package-lock.json ]; then
    stamp=tests/e2e/node_modules/.lock-stamp
    if [ ! -f "$stamp" ] || ! cmp -s tests/e2e/package-lock.json "$stamp"; then
        (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
        cp tests/e2e/package-lock.json "$stamp"
    fi
fi
