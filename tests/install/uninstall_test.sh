#!/usr/bin/env bash
# make uninstall: installs the build into a scratch prefix, removes it with
# the uninstall target's script from the install manifest, and checks that
# no file or link of it is left and that a file of someone else's beside
# ours survives.
#
# usage: uninstall_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/dlk-uninstall.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "uninstall test: $*" >&2; exit 1; }

prefix=$tmp/prefix
mkdir -p "$prefix/include" "$prefix/bin"
echo keep >"$prefix/include/other.h"
echo keep >"$prefix/bin/other-tool"
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "install failed"; }
manifest=$build/install_manifest.txt
[ -s "$manifest" ] || fail "no install manifest"
# The manifest is the build's one; it must list this prefix.
grep -q "^$prefix/" "$manifest" || fail "the manifest does not name $prefix"
installed=$(wc -l <"$manifest")
[ "$installed" -gt 10 ] || fail "only $installed files installed"

cmake -DMANIFEST="$manifest" -P "$src/cmake/Uninstall.cmake" >"$tmp/uninstall.log" \
  || { cat "$tmp/uninstall.log"; fail "uninstall failed"; }
left=$(find "$prefix" \( -type f -o -type l \) ! -name other.h ! -name other-tool)
[ -z "$left" ] || fail "left behind: $left"
{ [ -f "$prefix/include/other.h" ] && [ -f "$prefix/bin/other-tool" ]; } || fail "a file that was not ours was removed"
[ ! -e "$prefix/include/dlk" ] || fail "include/dlk stayed"
[ -z "$(find "$prefix" -type d -name 'dlk*')" ] || fail "a directory of ours stayed: $(find "$prefix" -type d -name 'dlk*')"
# A second run finds everything gone and still succeeds.
cmake -DMANIFEST="$manifest" -P "$src/cmake/Uninstall.cmake" >"$tmp/again.log" || fail "a second uninstall failed"
grep -q "Already gone" "$tmp/again.log" || fail "the second run did not notice the files were gone"
echo "uninstall test: $installed installed files removed, nothing else touched"
