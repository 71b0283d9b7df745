#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks what landed there,
# builds one consumer module with pkg-config and one with find_package(dlk),
# and runs them against each other on a private bus.
#
# usage: consumer_test.sh BUILD_DIR SOURCE_DIR C_COMPILER [CFLAGS [LDFLAGS]]
set -euo pipefail
build=$1
src=$2
cc=$3
cflags=${4:-}
ldflags=${5:-}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/dlk-install.XXXXXX")
bus_pid=
receiver=
cleanup() {
  if [ -n "$receiver" ]; then kill "$receiver" 2>/dev/null || true; fi
  if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "consumer test: $*" >&2; exit 1; }

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "install failed"; }

libdir=
for d in lib lib64 lib/x86_64-linux-gnu; do
  [ -f "$prefix/$d/pkgconfig/dlk.pc" ] && libdir=$prefix/$d
done
[ -n "$libdir" ] || fail "no dlk.pc installed"
for f in "$libdir/libdlk.so" "$libdir/libdlk.so.1" "$libdir/libdlk-host.so" "$libdir/libdlk-host.so.1" \
         "$prefix/include/dlk/dlk.h" "$prefix/include/dlk/dlk_bus.h" "$libdir/cmake/dlk/dlkConfig.cmake" \
         "$prefix/bin/dlkctl" "$prefix/share/man/man1/dlkctl.1"; do
  [ -e "$f" ] || fail "$f was not installed"
done
for lib in libdlk libdlk-host; do
  { [ -L "$libdir/$lib.so" ] && [ -L "$libdir/$lib.so.1" ]; } || fail "$lib.so links missing"
  { [ -f "$libdir/$lib.so.1.0.0" ] && [ ! -L "$libdir/$lib.so.1.0.0" ]; } || fail "$lib.so.1.0.0 missing"
  soname=$(objdump -p "$libdir/$lib.so.1" | awk '/SONAME/ {print $2}')
  [ "$soname" = "$lib.so.1" ] || fail "SONAME of $lib is '$soname'"
done
# dlkctl has no run path: a private prefix is found through LD_LIBRARY_PATH.
LD_LIBRARY_PATH=$libdir "$prefix/bin/dlkctl" --version >/dev/null || fail "installed dlkctl does not run"
# Nothing installed may point back into the build or source tree.
if grep -rlF -e "$build" -e "$src" "$libdir/pkgconfig" "$libdir/cmake" "$prefix/include"; then
  fail "installed files refer to the build or source tree"
fi

# 1. pkg-config, as a Makefile would.
export PKG_CONFIG_PATH=$libdir/pkgconfig
flags=$(pkg-config --cflags --libs dlk) || fail "pkg-config cannot resolve dlk"
# shellcheck disable=SC2086
"$cc" -std=c11 -D_POSIX_C_SOURCE=200809L -Wall -Wextra -Wstrict-prototypes -Werror $cflags $ldflags \
  "$src/tests/install/consumer/consumer.c" -o "$tmp/consumer_pc" $flags -Wl,-rpath,"$libdir" \
  || fail "the pkg-config build failed"

# 1b. dlk.pc finds its prefix from its own place: a copied tree resolves
#     to the copy.
cp -a "$prefix" "$tmp/moved"
moved_flags=$(PKG_CONFIG_PATH=${libdir/#$prefix/$tmp/moved}/pkgconfig pkg-config --cflags --libs dlk) \
  || fail "pkg-config cannot resolve dlk in a copied tree"
{ grep -q -- "-I$tmp/moved/" <<<"$moved_flags" && grep -q -- "-L$tmp/moved/" <<<"$moved_flags"; } \
  || fail "the copied dlk.pc still points elsewhere: $moved_flags"

# 2. find_package(dlk).
cmake -S "$src/tests/install/consumer" -B "$tmp/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  >"$tmp/cmake.log" 2>&1 || { cat "$tmp/cmake.log"; fail "find_package(dlk) failed"; }
cmake --build "$tmp/cmake-build" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; fail "the find_package build failed"; }

# 3. Both against each other on a private bus, from a private directory
#    (the library writes its log file into the working directory).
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
"$tmp/consumer_pc" send >"$tmp/sender.out" 2>"$tmp/sender.err" || { cat "$tmp/sender.err"; fail "the pkg-config consumer failed"; }
status=0
wait "$receiver" || status=$?
receiver=
[ "$status" -eq 0 ] || { cat "$tmp/receiver.err"; fail "the receiver ended with $status"; }
grep -q '^received ping from module 12' "$tmp/receiver.out" || fail "no ping arrived"
echo "consumer test: installed, built with pkg-config and find_package(dlk), ping delivered"
