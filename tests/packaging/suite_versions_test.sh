#!/usr/bin/env bash
# The packages' versions: for each suite of packaging/suites, the upstream
# version with that suite's suffix. An upgrade from one Debian release to the
# next must take the next release's build, and the next upstream version must
# replace either; dpkg itself decides.
set -euo pipefail
src=$1
. "$src/packaging/suite.sh"

fail() {
    echo "FAIL: $*"
    exit 1
}
upstream=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
case "$upstream" in
*~* | *-*) fail "debian/changelog's version '$upstream' is not a bare upstream version" ;;
esac
# The next upstream versions, each of the three parts raised.
IFS=. read -r major minor patch <<<"$upstream"
nexts=("$major.$minor.$((patch + 1))" "$major.$((minor + 1)).0" "$((major + 1)).0.0")

# The suites in release order, each with its version.
mapfile -t suites < <(suite_names)
[ ${#suites[@]} -ge 2 ] || fail "packaging/suites holds fewer than two suites"
previous=""
previous_release=0
for suite in "${suites[@]}"; do
    suite_load "$suite"
    [[ "$SUITE_SUFFIX" == "~deb${SUITE_RELEASE}u"[0-9]* ]] ||
        fail "$suite's suffix '$SUITE_SUFFIX' is not ~deb${SUITE_RELEASE}uN"
    [ "$SUITE_RELEASE" -gt "$previous_release" ] || fail "$suite is not after the suite above it"
    version="$upstream$SUITE_SUFFIX"
    if [ -n "$previous" ]; then
        dpkg --compare-versions "$previous" lt "$version" || fail "$previous is not below $version"
    fi
    for next in "${nexts[@]}"; do
        dpkg --compare-versions "$version" lt "$next" || fail "$version is not below $next"
        dpkg --compare-versions "$version" lt "$next$SUITE_SUFFIX" ||
            fail "$version is not below $next$SUITE_SUFFIX"
    done
    echo "ok: $version"
    previous=$version
    previous_release=$SUITE_RELEASE
done
