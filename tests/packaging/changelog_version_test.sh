#!/usr/bin/env bash
# The agent's version has one home, debian/changelog: configuring reads its
# first line (cmake/debian-release.cmake). First the rule, on a table of
# first lines: the upstream version without epoch, suite's suffix or Debian
# revision, and a line without a version refused. Then a copy of the tree
# whose version was raised with a new changelog entry, as a release raises
# it: a fresh configuration compiles the new version into the program, and
# an existing build configures again when the changelog changes.
#
# Usage: changelog_version_test.sh SOURCE_DIR
set -euo pipefail
src=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*"
    exit 1
}

# first line | upstream version ("!" and a text: refused with that text)
cases=(
    "zelvo-system-stats (0.1.5) unstable; urgency=medium|0.1.5"
    "zelvo-system-stats (0.1.5~deb12u1) bookworm; urgency=medium|0.1.5"
    "zelvo-system-stats (0.1.5~deb13u1+upgrade1~deb13u1) trixie; urgency=medium|0.1.5~deb13u1+upgrade1"
    "zelvo-system-stats (1:0.2.0~rc1-3) unstable; urgency=low|0.2.0~rc1"
    "zelvo-system-stats (0.1.6-1~deb12u1) bookworm; urgency=medium|0.1.6"
    "zelvo-system-stats 0.1.5 unstable; urgency=medium|!names no version"
    "|!names no version"
    "zelvo-system-stats (v0.1.5) unstable; urgency=medium|!is no upstream version"
)
for row in "${cases[@]}"; do
    line=${row%|*}
    expected=${row##*|}
    printf '%s\n\n  * An entry.\n' "$line" >"$work/changelog"
    cat >"$work/read.cmake" <<SCRIPT
include("$src/cmake/debian-release.cmake")
zelvo_changelog_version("$work/changelog" version)
message(STATUS "version=[\${version}]")
SCRIPT
    if output=$(cmake -P "$work/read.cmake" 2>&1); then
        [ "${expected:0:1}" != "!" ] || fail "'$line' was taken: $output"
        grep -q -x -F -- "-- version=[$expected]" <<<"$output" || fail "'$line' gave: $output"
    else
        [ "${expected:0:1}" = "!" ] || fail "'$line' was refused: $output"
        grep -q -F -- "${expected:1}" <<<"$output" || fail "'$line' was refused otherwise: $output"
    fi
done
echo "ok: ${#cases[@]} first lines read by the rule"

# The tree as the developer sees it (what git knows of), its version raised
# by a new entry on top, written as the README's release step writes it.
tree=$work/tree
mkdir -p "$tree"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$src" && git ls-files -z --cached --others --exclude-standard |
        tar --null --ignore-failed-read -T - -cf -) | tar -xf - -C "$tree"
else
    tar -C "$src" --exclude-vcs --exclude='./build*' --exclude=node_modules -cf - . | tar -xf - -C "$tree"
fi
# With dch where devscripts is installed (`scripts/deps.sh repo`), else the
# same entry written by hand.
raise() {
    if command -v dch >/dev/null; then
        (cd "$tree" && DEBEMAIL="test <test@example.invalid>" dch --newversion "$1" "A new version." \
            >/dev/null 2>&1) || fail "dch --newversion $1 failed"
        return
    fi
    {
        printf 'zelvo-system-stats (%s) UNRELEASED; urgency=medium\n\n  * A new version.\n\n' "$1"
        printf ' -- test <test@example.invalid>  %s\n\n' "$(LC_ALL=C date -R)"
        cat "$tree/debian/changelog"
    } >"$work/raised" && mv "$work/raised" "$tree/debian/changelog"
}
# The version the configured build compiles into the program.
compiled_version() {
    sed -n 's/.*-DZELVO_VERSION=[\\"]*\([^\\"]*\).*/\1/p' "$work/build/compile_commands.json" | sort -u
}
raise 97.1.0
cmake -S "$tree" -B "$work/build" -G "Unix Makefiles" -DZELVO_BUILD_TESTS=OFF -DZELVO_BUILD_BENCH=OFF \
    >"$work/configure.log" 2>&1 || fail "configuring failed:"$'\n'"$(cat "$work/configure.log")"
[ "$(compiled_version)" = 97.1.0 ] || fail "a build of 97.1.0 compiles in '$(compiled_version)'"
raise 97.2.0
make -s -C "$work/build" cmake_check_build_system >"$work/reconfigure.log" 2>&1 ||
    fail "configuring again failed:"$'\n'"$(cat "$work/reconfigure.log")"
[ "$(compiled_version)" = 97.2.0 ] || fail "after raising to 97.2.0 the build compiles in '$(compiled_version)'"
echo "ok: a raised changelog is the program's version, at once and after a change"
