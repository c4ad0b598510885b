# Sourced by the packaging scripts: the facts of one Debian suite, read from
# packaging/suites.
#
#   suite_load SUITE    sets SUITE_RELEASE, SUITE_SUFFIX, SUITE_CLANG,
#                       SUITE_LIBCURL_GNUTLS, SUITE_TCTI,
#                       SUITE_TIME64, SUITE_QEMU and SUITE_UNITDIR; fails with one line on
#                       stderr for a suite the table does not hold
#   suite_of_machine    prints this machine's suite (/etc/os-release)
#   suite_names         prints every suite of the table, one a line

suite_table="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/suites"

suite_names() {
    awk '!/^#/ && NF { print $1 }' "$suite_table"
}

suite_load() {
    local line
    line=$(awk -v s="$1" '!/^#/ && $1 == s' "$suite_table")
    if [ -z "$line" ]; then
        echo "unknown Debian suite '$1' (known: $(suite_names | paste -sd ' '))" >&2
        return 1
    fi
    read -r _ SUITE_RELEASE SUITE_SUFFIX SUITE_CLANG SUITE_LIBCURL_GNUTLS SUITE_TCTI SUITE_TIME64 SUITE_QEMU SUITE_UNITDIR <<<"$line"
}

suite_of_machine() {
    (. /etc/os-release && echo "${VERSION_CODENAME:-}")
}
