#!/usr/bin/env bash
# A device image's build of the library, as packaging/yocto/dlk_git.bb runs
# it: a generic toolchain file (tests/install/toolchains/generic-ARCH.cmake,
# none of the project's own settings), a sysroot made the way make cross
# makes it (scripts/cross-sysroot), the cmake class's configure options and
# the recipe's EXTRA_OECMAKE, the class's flags with their prefix maps,
# then build and install with DESTDIR - configure and build without network
# where a private network namespace can be had. Then the installed tree is
# checked:
#  - runtime files only (libraries, headers, dlk.pc, the CMake package,
#    dlkctl and its manual page, the bus policy the recipe splits off);
#  - no path of this build (sources, build, sysroot, destination) in any
#    installed file;
#  - dlk.pc and the CMake package relocatable: a copy of the tree resolves
#    to the copy, and a module builds against it;
#  - 64-bit time and file offsets although the toolchain file asked for
#    neither: the library imports glibc's 64-bit time functions only;
# and the alarm in 2100 fires under qemu-user in a build of the same
# settings with the tests on.
#
# usage: recipe_build.sh [armhf] [WORK_DIR]     (default build-recipe-ARCH)
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD
arch=${1:-armhf}
case "$arch" in
  armhf) prefix=arm-linux-gnueabihf- qemu=qemu-arm ;;
  *)
    echo "recipe build: usage: $0 [armhf] [WORK_DIR]" >&2
    exit 2
    ;;
esac
work=$(realpath -m "${2:-build-recipe-$arch}")
fail() { echo "recipe build: $*" >&2; exit 1; }

bash scripts/setup cross "$arch"
sysroot=$(bash scripts/cross-sysroot "$arch")
toolchain=$src/tests/install/toolchains/generic-$arch.cmake
recipe=$src/packaging/yocto/dlk_git.bb
b=$work/build
dest=$work/image
rm -rf "$work"
mkdir -p "$work"

# The recipe's own settings, read from it.
extra=$(sed -n 's/^EXTRA_OECMAKE = "\(.*\)"$/\1/p' "$recipe")
[ -n "$extra" ] || fail "no EXTRA_OECMAKE in $recipe"
grep -q '^PACKAGECONFIG ??= "bus-policy"' "$recipe" && extra+=" -DDLK_INSTALL_BUS_POLICY=ON"
read -r -a extra_flags <<<"$extra"

# The environment the cmake class gives: the target's pkg-config files,
# the flags with the prefix maps that keep build paths out of the binaries.
export TARGET_SYSROOT=$sysroot TARGET_PREFIX=$prefix
export PKG_CONFIG_SYSROOT_DIR=$sysroot
export PKG_CONFIG_LIBDIR=$sysroot/usr/lib/${prefix%-}/pkgconfig:$sysroot/usr/lib/pkgconfig:$sysroot/usr/share/pkgconfig
unset PKG_CONFIG_PATH
maps="-fmacro-prefix-map=$src=/usr/src/debug/dlk -fdebug-prefix-map=$src=/usr/src/debug/dlk"
maps+=" -fdebug-prefix-map=$b=/usr/src/debug/dlk/build -fdebug-prefix-map=$sysroot="
export CFLAGS="-O2 -g -pipe $maps" CXXFLAGS="-O2 -g -pipe $maps" LDFLAGS="-Wl,-O1 -Wl,--hash-style=gnu"

offline=(unshare --net)
if ! "${offline[@]}" true 2>/dev/null; then
  echo "recipe build: no private network namespace here: configure and build run with the network"
  offline=()
fi

configure() {
  "${offline[@]}" cmake -G Ninja -S "$src" -B "$b" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_INSTALL_PREFIX:PATH=/usr -DCMAKE_INSTALL_BINDIR:PATH=bin -DCMAKE_INSTALL_SBINDIR:PATH=sbin \
    -DCMAKE_INSTALL_LIBEXECDIR:PATH=libexec -DCMAKE_INSTALL_SYSCONFDIR:PATH=/etc \
    -DCMAKE_INSTALL_SHAREDSTATEDIR:PATH=com -DCMAKE_INSTALL_LOCALSTATEDIR:PATH=/var \
    -DCMAKE_INSTALL_LIBDIR:PATH=lib -DCMAKE_INSTALL_INCLUDEDIR:PATH=include \
    -DCMAKE_INSTALL_DATAROOTDIR:PATH=share -DCMAKE_INSTALL_SO_NO_EXE=0 \
    -DCMAKE_NO_SYSTEM_FROM_IMPORTED=1 -DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=ON \
    -DFETCHCONTENT_FULLY_DISCONNECTED=ON "${extra_flags[@]}" "$@" -Wno-dev >"$work/configure.log" 2>&1 \
    || { cat "$work/configure.log"; fail "configure failed"; }
}
echo "== recipe build $arch: configure and build (${extra_flags[*]})"
configure
"${offline[@]}" cmake --build "$b" -j "${JOBS:-$(nproc)}" >"$work/build.log" 2>&1 \
  || { tail -50 "$work/build.log"; fail "build failed"; }
DESTDIR=$dest cmake --build "$b" --target install >"$work/install.log" 2>&1 \
  || { cat "$work/install.log"; fail "install failed"; }

echo "== recipe build $arch: the installed tree"
# Runtime files only.
installed=$(cd "$dest" && find . \( -type f -o -type l \) | sed 's#^\./#/#')
unexpected=$(grep -vE <<<"$installed" \
  -e '^/usr/lib/libdlk(-host)?\.so(\.[0-9]+)*$' -e '^/usr/lib/pkgconfig/dlk\.pc$' \
  -e '^/usr/lib/cmake/dlk/[^/]+\.cmake$' -e '^/usr/include/dlk/[^/]+\.(h|hpp)$' \
  -e '^/usr/bin/dlkctl$' -e '^/usr/share/man/man1/dlkctl\.1$' \
  -e '^/usr/share/dbus-1/session\.d/quorvia-dlk\.conf$' || true)
[ -z "$unexpected" ] || fail "files that are no runtime files were installed: $unexpected"
for f in /usr/lib/libdlk.so.1 /usr/lib/libdlk-host.so.1 /usr/bin/dlkctl /usr/lib/pkgconfig/dlk.pc \
         /usr/lib/cmake/dlk/dlkConfig.cmake /usr/include/dlk/dlk.h; do
  [ -e "$dest$f" ] || fail "$f was not installed"
done
# No path of this build anywhere, binaries included.
found=$(grep -rlaF -e "$src" -e "$b" -e "$sysroot" -e "$dest" "$dest" || true)
[ -z "$found" ] || fail "installed files hold a path of the build: $found"
# 64-bit time: glibc's 32-bit mktime (GLIBC_2.4) is not imported, its
# 64-bit one is.
syms=$("${prefix}nm" -D --undefined-only "$dest/usr/lib/libdlk.so.1")
grep -q ' __mktime64@' <<<"$syms" || fail "libdlk does not import __mktime64: $(grep mktime <<<"$syms")"
! grep -qE ' (mktime|timegm|time|clock_gettime|gettimeofday|stat|fstat)@' <<<"$syms" \
  || fail "libdlk imports 32-bit time or offset functions: $(grep -E ' (mktime|timegm|time|clock_gettime|gettimeofday|stat|fstat)@' <<<"$syms")"

# Relocatable: a copy of the tree resolves to the copy, with pkg-config and
# with find_package, and a module builds against it.
copy=$work/copy
cp -a "$dest" "$copy"
# (the dependencies' .pc files are the sysroot's; only dlk's own paths are
# looked at)
pcflags=$(PKG_CONFIG_SYSROOT_DIR='' PKG_CONFIG_LIBDIR=$copy/usr/lib/pkgconfig:$PKG_CONFIG_LIBDIR \
  pkg-config --cflags-only-I dlk)
grep -q -- "-I$copy/usr/lib/pkgconfig/../../include/dlk" <<<"$pcflags" || fail "the copied dlk.pc points elsewhere: $pcflags"
"${prefix}gcc" --sysroot="$sysroot" -std=c11 -D_POSIX_C_SOURCE=200809L -Wall -Wextra -Werror \
  -I"$copy/usr/include/dlk" -c "$src/tests/install/consumer/consumer.c" -o "$work/consumer.o" \
  || fail "a module does not compile against the copied tree"
cmake -S "$src/tests/install/consumer" -B "$work/consumer-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_FIND_ROOT_PATH="$copy;$sysroot" -DCMAKE_PREFIX_PATH=/usr >"$work/consumer.log" 2>&1 \
  || { cat "$work/consumer.log"; fail "find_package(dlk) fails in the copied tree"; }
grep -q "dlk_DIR:PATH=$copy/usr/lib/cmake/dlk" "$work/consumer-build/CMakeCache.txt" \
  || fail "find_package(dlk) did not take the copy: $(grep dlk_DIR "$work/consumer-build/CMakeCache.txt")"
cmake --build "$work/consumer-build" >>"$work/consumer.log" 2>&1 \
  || { cat "$work/consumer.log"; fail "a module does not build against the copied tree"; }

echo "== recipe build $arch: the alarm in 2100 under $qemu"
configure -DBUILD_TESTING=ON
"${offline[@]}" cmake --build "$b" -j "${JOBS:-$(nproc)}" --target timer_tick_test >"$work/build.log" 2>&1 \
  || { tail -50 "$work/build.log"; fail "the alarm test does not build"; }
"$qemu" -L "$sysroot" "$b/tests/Timer/timer_tick_test" --gtest_filter='*2100*' \
  --gtest_brief=1 || fail "the alarm in 2100 fails under $qemu"
echo "recipe build $arch: built, installed and checked as the recipe does; the alarm in 2100 fires"
