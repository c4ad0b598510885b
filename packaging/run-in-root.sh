#!/usr/bin/env bash
# Runs a command in a throw-away copy of a suite's root (an overlay over the
# root of packaging/make-root.sh, gone when the command ends), with this
# repository at /srv/src, read-only, and WORK_DIR at /srv/work, writable.
# The network is the machine's (apt may install more into the copy).
#
# Usage: packaging/run-in-root.sh SUITE WORK_DIR COMMAND [ARG...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
suite=${1:?usage: run-in-root.sh SUITE WORK_DIR COMMAND [ARG...]}
mkdir -p "${2:?usage: run-in-root.sh SUITE WORK_DIR COMMAND [ARG...]}"
work=$(cd "$2" && pwd)
shift 2

root=$(bash "$here/make-root.sh" "$suite" | tail -n 1)
layer=$(mktemp -d /var/tmp/zelvo-root.XXXXXX)
cleanup() {
    umount "$layer/merged" 2>/dev/null || true
    rm -rf "$layer"
}
trap cleanup EXIT
mkdir -p "$layer/upper" "$layer/work" "$layer/merged"
mount -t overlay overlay -o "lowerdir=$root,upperdir=$layer/upper,workdir=$layer/work" "$layer/merged"
mkdir -p "$layer/merged/srv/src" "$layer/merged/srv/work"

# --keep-unit and --register=no: no systemd need manage this machine.
# A machine name of its own (nspawn keeps a folder by that name under
# /run/systemd/nspawn): runs may go side by side.
systemd-nspawn --quiet --register=no --keep-unit --console=pipe --machine="zelvo-root-$$" \
    --directory="$layer/merged" \
    --bind-ro="$src:/srv/src" --bind="$work:/srv/work" --chdir=/srv/work \
    --setenv=DEBIAN_FRONTEND=noninteractive --setenv=LC_ALL=C.UTF-8 --setenv=HOME=/tmp \
    -- "$@"
