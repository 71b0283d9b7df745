#!/usr/bin/env bash
# Builds the Debian packages of the build with CPack (into a scratch
# directory, not the build's own), checks what each holds and declares,
# unpacks them into a scratch root (dpkg-deb -x, as dpkg would lay them
# out, without installing anything on this machine), then builds modules
# against that root - C with pkg-config and with find_package(dlk), the C++
# example with dlk.hpp - and runs two of them against each other on a
# private bus with the packaged libraries.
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
receiver=
cleanup() {
  if [ -n "$receiver" ]; then kill "$receiver" 2>/dev/null || true; fi
  if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "package test: $*" >&2; exit 1; }

version=$(sed -n 's/^#define DLK_VERSION_STRING "\(.*\)"$/\1/p' "$build/include/dlk_version.h")
major=${version%%.*}
[ -n "$version" ] || fail "no version in $build/include/dlk_version.h"

cpack --config "$build/CPackConfig.cmake" -B "$tmp/pkgs" >"$tmp/cpack.log" 2>&1 \
  || { cat "$tmp/cpack.log"; fail "cpack failed"; }
runtime=$tmp/pkgs/libdlk${major}_${version}_$(dpkg --print-architecture).deb
dev=$tmp/pkgs/libdlk-dev_${version}_$(dpkg --print-architecture).deb
tools=$tmp/pkgs/dlk-tools_${version}_$(dpkg --print-architecture).deb
for p in "$runtime" "$dev" "$tools"; do [ -f "$p" ] || { ls "$tmp/pkgs"; fail "$(basename "$p") was not built"; }; done

# What each package holds: file lists, one path a line, without directories.
holds() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's#^\./#/#'; }
expect_in() { grep -qx -- "$2" <<<"$(holds "$1")" || fail "$(basename "$1") lacks $2"; }
expect_not_in() { ! grep -q -- "$2" <<<"$(holds "$1")" || fail "$(basename "$1") holds $2"; }
lib=/usr/lib
for f in $lib/libdlk.so.$major $lib/libdlk.so.$version $lib/libdlk-host.so.$major $lib/libdlk-host.so.$version; do
  expect_in "$runtime" "$f"
done
expect_not_in "$runtime" '\.so$'
expect_not_in "$runtime" '/include/'
for f in $lib/libdlk.so $lib/libdlk-host.so /usr/include/dlk/dlk.h /usr/include/dlk/dlk.hpp \
         /usr/include/dlk/dlk_modules.h /usr/include/dlk/dlk_version.h $lib/pkgconfig/dlk.pc \
         $lib/cmake/dlk/dlkConfig.cmake $lib/cmake/dlk/dlkConfigVersion.cmake $lib/cmake/dlk/dlkTargets.cmake; do
  expect_in "$dev" "$f"
done
expect_not_in "$dev" '\.so\.'
expect_in "$tools" /usr/bin/dlkctl
expect_in "$tools" /usr/share/man/man1/dlkctl.1
expect_not_in "$tools" '/lib/'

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
for p in "$runtime" "$dev" "$tools"; do dpkg-deb -x "$p" "$root"; done
libdir=$root$lib
export LD_LIBRARY_PATH=$libdir
"$root/usr/bin/dlkctl" --version >/dev/null || fail "the packaged dlkctl does not run"

# 1. pkg-config (dlk.pc finds its prefix from its own place: the root).
export PKG_CONFIG_PATH=$libdir/pkgconfig
flags=$(pkg-config --cflags --libs dlk) || fail "pkg-config cannot resolve dlk"
grep -q -- "-I$root/usr/lib/pkgconfig/../../include/dlk" <<<"$flags" || fail "pkg-config points elsewhere: $flags"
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
