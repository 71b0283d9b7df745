#!/usr/bin/env bash
# Builds the Debian packages of the build with CPack (into a scratch
# directory, not the build's own), checks what each holds and declares
# (stripped binaries with their symbols in -dbgsym, no run path, copyright
# and changelog, Multi-Arch: same for the library, the bus policy only in
# dlk-bus-policy), unpacks them into a scratch root (dpkg-deb -x, as dpkg
# would lay them out, without installing anything on this machine), then
# builds modules against that root - C with pkg-config and with
# find_package(dlk), the C++ example with dlk.hpp - runs two of them against
# each other on a private bus with the packaged libraries, and runs modules
# against a private bus with the packaged policy in force, its group made
# by the package's postinst: a member of the group joins, a non-member is
# refused. The last part needs a private mount namespace (for the scratch
# /etc the postinst writes) and root (to run as another user); without
# them it says so and skips.
# The library directory is the build's (scripts/package configures the
# multiarch one, lib/<triplet>).
#
# usage: package_test.sh BUILD_DIR SOURCE_DIR C_COMPILER CXX_COMPILER [CFLAGS [LDFLAGS]]
set -euo pipefail
build=$1
src=$2
cc=$3
cxx=$4
cflags=${5:-}
ldflags=${6:-}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/dlk-package.XXXXXX")
bus_pid=
policy_bus_pid=
receiver=
cleanup() {
  if [ -n "$receiver" ]; then kill "$receiver" 2>/dev/null || true; fi
  if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null || true; fi
  if [ -n "$policy_bus_pid" ]; then kill "$policy_bus_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "package test: $*" >&2; exit 1; }

version=$(sed -n 's/^#define DLK_VERSION_STRING "\(.*\)"$/\1/p' "$build/include/dlk_version.h")
major=${version%%.*}
[ -n "$version" ] || fail "no version in $build/include/dlk_version.h"

libdir_rel=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
case "$libdir_rel" in /*) fail "an absolute library directory ($libdir_rel) cannot be packaged" ;; esac
lib=/usr/$libdir_rel
arch=$(dpkg --print-architecture)

cpack --config "$build/CPackConfig.cmake" -B "$tmp/pkgs" >"$tmp/cpack.log" 2>&1 \
  || { cat "$tmp/cpack.log"; fail "cpack failed"; }
runtime=$tmp/pkgs/libdlk${major}_${version}_$arch.deb
dev=$tmp/pkgs/libdlk-dev_${version}_$arch.deb
tools=$tmp/pkgs/dlk-tools_${version}_$arch.deb
policy=$tmp/pkgs/dlk-bus-policy_${version}_all.deb
runtime_dbg=$tmp/pkgs/libdlk${major}-dbgsym_${version}_$arch.ddeb
tools_dbg=$tmp/pkgs/dlk-tools-dbgsym_${version}_$arch.ddeb
for p in "$runtime" "$dev" "$tools" "$policy" "$runtime_dbg" "$tools_dbg"; do
  [ -f "$p" ] || { ls "$tmp/pkgs"; fail "$(basename "$p") was not built"; }
done

# What each package holds: file lists, one path a line, without directories.
holds() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's#^\./#/#'; }
expect_in() { grep -qx -- "$2" <<<"$(holds "$1")" || fail "$(basename "$1") lacks $2"; }
expect_not_in() { ! grep -q -- "$2" <<<"$(holds "$1")" || fail "$(basename "$1") holds $2"; }
for f in $lib/libdlk.so.$major $lib/libdlk.so.$version $lib/libdlk-host.so.$major $lib/libdlk-host.so.$version; do
  expect_in "$runtime" "$f"
done
expect_not_in "$runtime" '\.so$'
expect_not_in "$runtime" '/include/'
expect_not_in "$runtime" 'dbus-1'
for f in $lib/libdlk.so $lib/libdlk-host.so /usr/include/dlk/dlk.h /usr/include/dlk/dlk.hpp \
         /usr/include/dlk/dlk_modules.h /usr/include/dlk/dlk_version.h $lib/pkgconfig/dlk.pc \
         $lib/cmake/dlk/dlkConfig.cmake $lib/cmake/dlk/dlkConfigVersion.cmake $lib/cmake/dlk/dlkTargets.cmake; do
  expect_in "$dev" "$f"
done
expect_not_in "$dev" '\.so\.'
expect_in "$tools" /usr/bin/dlkctl
expect_in "$tools" /usr/share/man/man1/dlkctl.1.gz
expect_not_in "$tools" '/lib/'
expect_in "$policy" /usr/share/dbus-1/session.d/quorvia-dlk.conf
expect_in "$policy" /usr/share/doc/dlk-bus-policy/README
# Each package: its copyright (the MIT licence, by its SPDX name) and its
# changelog.
for p in "$runtime" "$dev" "$tools" "$policy"; do
  name=$(dpkg-deb -f "$p" Package)
  expect_in "$p" "/usr/share/doc/$name/copyright"
  expect_in "$p" "/usr/share/doc/$name/changelog.gz"
  copyright=$(dpkg-deb --fsys-tarfile "$p" | tar -xO "./usr/share/doc/$name/copyright")
  grep -qx "License: MIT" <<<"$copyright" \
    || fail "the copyright of $name does not name the MIT licence"
done
# The library's package is co-installable across architectures; the policy
# is the same for all.
[ "$(dpkg-deb -f "$runtime" Multi-Arch)" = same ] || fail "libdlk${major} is not Multi-Arch: same"
[ "$(dpkg-deb -f "$policy" Architecture)" = all ] || fail "dlk-bus-policy is not Architecture: all"
grep -q '\badduser\b' <<<"$(dpkg-deb -f "$policy" Depends)" || fail "dlk-bus-policy does not depend on adduser"

# Declared dependencies: ours at exactly this version, Debian's from the
# libraries' own needs.
depends() { dpkg-deb -f "$1" Depends; }
for p in "$dev" "$tools"; do
  grep -qF "libdlk${major} (= ${version})" <<<"$(depends "$p")" || fail "$(basename "$p") does not depend on libdlk${major} (= ${version}): $(depends "$p")"
done
for d in libuv1 libdbus-1-3 libcurl4 libcjson1 libsqlite3-0; do
  grep -q "\b$d\b" <<<"$(depends "$runtime")" || fail "libdlk${major} does not depend on $d: $(depends "$runtime")"
done
for d in libuv1-dev libdbus-1-dev libcjson-dev; do
  grep -q "\b$d\b" <<<"$(depends "$dev")" || fail "libdlk-dev does not depend on $d"
done
[ "$(dpkg-deb -f "$dev" Package)" = libdlk-dev ] || fail "the development package is not called libdlk-dev"

root=$tmp/root
for p in "$runtime" "$dev" "$tools" "$policy"; do dpkg-deb -x "$p" "$root"; done
dbg=$tmp/dbg
for p in "$runtime_dbg" "$tools_dbg"; do dpkg-deb -x "$p" "$dbg"; done
libdir=$root$lib

# Stripped binaries whose symbols are in the -dbgsym packages (by build
# id), and no run path in dlkctl.
for f in "$libdir/libdlk.so.$version" "$libdir/libdlk-host.so.$version" "$root/usr/bin/dlkctl"; do
  sections=$(readelf -S "$f")
  ! grep -q '\.debug_info' <<<"$sections" || fail "$f is not stripped"
  id=$(readelf -n "$f" | sed -n 's/^ *Build ID: *//p')
  [ -n "$id" ] || fail "$f has no build id"
  sym=$dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  [ -f "$sym" ] || fail "no debug symbols for $f in the -dbgsym packages"
  # (read whole first: grep -q ending early would fail the pipe under pipefail)
  sections=$(readelf -S "$sym" 2>/dev/null)
  grep -q '\.debug_info' <<<"$sections" || fail "$sym holds no debug information"
done
dynamic=$(readelf -d "$root/usr/bin/dlkctl")
! grep -qE 'RPATH|RUNPATH' <<<"$dynamic" || fail "dlkctl has a run path"
export LD_LIBRARY_PATH=$libdir
"$root/usr/bin/dlkctl" --version >/dev/null || fail "the packaged dlkctl does not run"

# 1. pkg-config (dlk.pc finds its prefix from its own place: the root).
export PKG_CONFIG_PATH=$libdir/pkgconfig
flags=$(pkg-config --cflags --libs dlk) || fail "pkg-config cannot resolve dlk"
grep -qE -- "-I$libdir/pkgconfig/(\.\./)+include/dlk( |$)" <<<"$flags" || fail "pkg-config points elsewhere: $flags"
# shellcheck disable=SC2086
"$cc" -std=c11 -D_POSIX_C_SOURCE=200809L -Wall -Wextra -Wstrict-prototypes -Werror $cflags $ldflags \
  "$src/tests/install/consumer/consumer.c" -o "$tmp/consumer_pc" $flags || fail "the pkg-config build failed"
# shellcheck disable=SC2086
"$cxx" -std=c++17 -Wall -Wextra -Werror $cflags $ldflags "$src/examples/cpp_module/cpp_module.cpp" \
  -o "$tmp/cpp_module" $flags || fail "the C++ module does not build against the packages"

# 2. find_package(dlk) from the root.
cmake -S "$src/tests/install/consumer" -B "$tmp/cmake-build" -DCMAKE_PREFIX_PATH="$root/usr" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  >"$tmp/cmake.log" 2>&1 || { cat "$tmp/cmake.log"; fail "find_package(dlk) failed"; }
grep -q "$root" "$tmp/cmake-build/CMakeCache.txt" || fail "find_package did not take the packaged dlk"
cmake --build "$tmp/cmake-build" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; fail "the find_package build failed"; }

# 3. Both against each other on a private bus, with the packaged libraries.
out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$out")
export DBUS_SESSION_BUS_ADDRESS
bus_pid=$(sed -n 2p <<<"$out")
printf '{"Global": {"ServerMode": 2}}\n' >"$tmp/config.json"
export DLK_CONFIG=$tmp/config.json
mkdir -p "$tmp/run"
cd "$tmp/run"
"$tmp/cmake-build/consumer_cmake" receive >"$tmp/receiver.out" 2>"$tmp/receiver.err" &
receiver=$!
for _ in $(seq 300); do grep -q '^ready' "$tmp/receiver.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^ready' "$tmp/receiver.out" || { cat "$tmp/receiver.err"; fail "the find_package consumer did not start"; }
grep -q "$libdir/libdlk.so.$major" "/proc/$receiver/maps" || fail "the consumer did not load the packaged libdlk"
"$tmp/consumer_pc" send >"$tmp/sender.out" 2>"$tmp/sender.err" || { cat "$tmp/sender.err"; fail "the pkg-config consumer failed"; }
status=0
wait "$receiver" || status=$?
receiver=
[ "$status" -eq 0 ] || { cat "$tmp/receiver.err"; fail "the receiver ended with $status"; }
grep -q '^received ping from module 12' "$tmp/receiver.out" || fail "no ping arrived"
echo "package test: libdlk${major}, libdlk-dev and dlk-tools ${version} built, unpacked, modules built and run against them"

# 4. The packaged policy in force. dlk-bus-policy's postinst makes the group
#    in a scratch copy of /etc (a private mount namespace: this machine's
#    own stays as it is), the user "nobody" is added to it as its README
#    says, and a private daemon includes the packaged policy file. A member
#    owns module names and exchanges messages; a non-member - another user,
#    and root itself - is refused at start-up.
skip_policy() { echo "package test: SKIP the run with the bus policy in force: $*"; exit 0; }
[ "$(id -u)" -eq 0 ] || skip_policy "running as another user needs root"
command -v setpriv >/dev/null || skip_policy "setpriv is not installed"
for u in nobody daemon; do getent passwd "$u" >/dev/null || skip_policy "there is no user $u"; done
unshare --mount true 2>/dev/null || skip_policy "no private mount namespace here"
dpkg-deb -e "$policy" "$tmp/policy-control"
group=$(sed -n 's/.*<policy group="\([^"]*\)">.*/\1/p' "$root/usr/share/dbus-1/session.d/quorvia-dlk.conf")
[ -n "$group" ] || fail "the packaged policy names no group"
chmod 755 "$tmp"
mkdir -m 1777 "$tmp/policy-run"
cat >"$tmp/policy-bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$tmp/policy-run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <allow user="*"/>
  </policy>
  <include>$root/usr/share/dbus-1/session.d/quorvia-dlk.conf</include>
</busconfig>
CONF
# shellcheck disable=SC2016 # expanded by the inner shell
out=$(unshare --mount --propagation private sh -ec '
  cp -a /etc "$1/etc" && mount --bind "$1/etc" /etc
  sh "$2" configure >"$1/postinst.log" 2>&1
  adduser --quiet nobody "$3" >>"$1/postinst.log" 2>&1
  getent group "$3" | cut -d: -f3 >"$1/gid"
  exec dbus-daemon --config-file="$1/policy-bus.conf" --fork --print-address=1 --print-pid=1
' sh "$tmp" "$tmp/policy-control/postinst" "$group") || { cat "$tmp/postinst.log" 2>/dev/null; fail "the policy's bus did not start"; }
policy_bus_pid=$(sed -n 2p <<<"$out")
gid=$(cat "$tmp/gid")
[ -n "$gid" ] || { cat "$tmp/postinst.log"; fail "the postinst made no group $group"; }
DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$out")
export DBUS_SESSION_BUS_ADDRESS
chmod 644 "$DLK_CONFIG"
export DLK_ROOT=$tmp/policy-run
cd "$tmp/policy-run"
member=(setpriv --reuid=nobody --regid=nogroup "--groups=$gid" --)
"${member[@]}" "$tmp/cmake-build/consumer_cmake" receive >"$tmp/m-receiver.out" 2>"$tmp/m-receiver.err" &
receiver=$!
for _ in $(seq 300); do grep -q '^ready' "$tmp/m-receiver.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^ready' "$tmp/m-receiver.out" || { cat "$tmp/m-receiver.err"; fail "a member of $group could not join"; }
"${member[@]}" "$tmp/consumer_pc" send >"$tmp/m-sender.out" 2>"$tmp/m-sender.err" \
  || { cat "$tmp/m-sender.err"; fail "a member of $group could not send"; }
status=0
wait "$receiver" || status=$?
receiver=
[ "$status" -eq 0 ] || { cat "$tmp/m-receiver.err"; fail "the member's receiver ended with $status"; }
grep -q '^received ping from module 12' "$tmp/m-receiver.out" || fail "no ping arrived between members"
# Non-members: refused at start-up, with a line, not a hang or a crash.
while read -r who; do
  case "$who" in
    daemon) run=(setpriv --reuid=daemon --regid=daemon --clear-groups --) ;;
    root) run=(setpriv --clear-groups --) ;;
  esac
  status=0
  "${run[@]}" "$tmp/consumer_pc" send >"$tmp/n.out" 2>"$tmp/n.err" || status=$?
  [ "$status" -ne 0 ] || fail "$who, not in $group, owned a module name"
  # -5: the daemon refused the name request.
  grep -q 'cannot join the bus: -5' "$tmp/n.err" || { cat "$tmp/n.err"; fail "$who was not refused the name"; }
done <<'WHO'
daemon
root
WHO
echo "package test: the packaged policy in force: a member of $group joins, daemon and root are refused"
