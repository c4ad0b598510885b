#!/usr/bin/env bash
# Writes a copy of a package under another version: the same files and
# maintainer scripts, the control file's Version changed.
#
# Usage: repack_version.sh DEB VERSION OUTPUT_DEB
set -euo pipefail
deb=$1
version=$2
out=$3
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg-deb --raw-extract "$deb" "$tree/p"
sed -i "s/^Version: .*/Version: $version/" "$tree/p/DEBIAN/control"
mkdir -p "$(dirname "$out")"
dpkg-deb --root-owner-group --build "$tree/p" "$out" >/dev/null
[ "$(dpkg-deb -f "$out" Version)" = "$version" ]
