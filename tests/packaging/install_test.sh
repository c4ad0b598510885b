#!/usr/bin/env bash
# `make install` by the conventions: PREFIX and DESTDIR honoured, the unit
# starting the program where PREFIX put it, an operator's settings file kept,
# and `make uninstall` taking away everything `install` put down.
set -euo pipefail
src=$1
build=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
fail() {
    echo "FAIL: $*"
    exit 1
}
run_make() { make -s --no-print-directory -C "$src" BUILD_DIR="$build" DESTDIR="$root" "$@"; }
files_under_root() { (cd "$root" && find . -type f | sed 's|^\.||' | sort); }

# name | make variables | folder of the program | folder of the unit | folder of the man page
# | folder of the documentation
cases=(
    "default prefix||/usr/local/bin|/usr/local/lib/systemd/system|/usr/local/share/man/man8|/usr/local/share/doc/zelvo-system-stats"
    "own prefix|PREFIX=/opt/zelvo|/opt/zelvo/bin|/opt/zelvo/lib/systemd/system|/opt/zelvo/share/man/man8|/opt/zelvo/share/doc/zelvo-system-stats"
    "Debian layout|PREFIX=/usr UNITDIR=/lib/systemd/system|/usr/bin|/lib/systemd/system|/usr/share/man/man8|/usr/share/doc/zelvo-system-stats"
)
for row in "${cases[@]}"; do
    IFS='|' read -r name vars bindir unitdir mandir docdir <<<"$row"
    rm -rf "$root"
    # shellcheck disable=SC2086 # the variables are separate words
    run_make install-files $vars

    expected=$(printf '%s\n' "$bindir/zelvo-system-stats" "$unitdir/zelvo-system-stats.service" \
        "$mandir/zelvo-system-stats.8" /etc/default/zelvo-system-stats \
        "$docdir/examples/tpm-key.conf" "$docdir/examples/sealed-key.conf" | sort)
    [ "$(files_under_root)" = "$expected" ] ||
        fail "$name: installed files differ:"$'\n'"$(diff <(echo "$expected") <(files_under_root))"
    [ -x "$root$bindir/zelvo-system-stats" ] || fail "$name: the program is not executable"
    exec_start=$(grep '^ExecStart=' "$root$unitdir/zelvo-system-stats.service")
    [ "$exec_start" = "ExecStart=$bindir/zelvo-system-stats" ] ||
        fail "$name: the unit has '$exec_start'"
    cmp -s "$src/packaging/zelvo-system-stats.default" "$root/etc/default/zelvo-system-stats" ||
        fail "$name: the settings file is not the shipped one"
    # It may hold proxy passwords.
    mode=$(stat -c %a "$root/etc/default/zelvo-system-stats")
    [ "$mode" = 600 ] || fail "$name: the settings file has mode $mode"

    # shellcheck disable=SC2086
    run_make uninstall $vars
    [ -z "$(files_under_root)" ] || fail "$name: uninstall left"$'\n'"$(files_under_root)"
    echo "ok: $name"
done

# The operator's settings survive a second install and the uninstall.
rm -rf "$root"
run_make install-files
echo 'ZELVO_LOG=debug' >>"$root/etc/default/zelvo-system-stats"
run_make install-files
grep -qx 'ZELVO_LOG=debug' "$root/etc/default/zelvo-system-stats" ||
    fail "a second install replaced the operator's settings"
run_make uninstall
[ "$(files_under_root)" = /etc/default/zelvo-system-stats ] ||
    fail "uninstall with changed settings left"$'\n'"$(files_under_root)"
echo "ok: changed settings kept"

# The manual page renders without warnings (where man is installed).
if ! command -v man >/dev/null; then
    echo "man not installed: manual page not checked"
    exit 0
fi
warnings=$(MANWIDTH=80 man --warnings -l "$src/packaging/zelvo-system-stats.8" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man reports:"$'\n'"$warnings"
echo "ok: manual page"
