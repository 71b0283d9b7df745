#!/usr/bin/env bash
# scripts/setup installs per task only what the task needs: the demo none of
# the tests' compilers, daemons, checkers or manuals; the tests and the
# cross build the peers the tests start; the benchmarks their libraries;
# the packaging Debian's checker. Every group builds the library.
#
# usage: setup_test.sh SOURCE_DIR
set -euo pipefail
setup=$1/scripts/setup
fail() { echo "setup test: $*" >&2; exit 1; }
list() { bash "$setup" --list "$@"; }

# group, packages it must hold, packages it must not hold ("-": none)
while read -r group want refuse; do
  read -r -a args <<<"${group//+/ }"
  got=$(list "${args[@]}") || fail "scripts/setup --list $group failed"
  for p in build-essential cmake ninja-build pkg-config libuv1-dev libdbus-1-dev libcurl4-openssl-dev ${want//,/ }; do
    grep -qx -- "$p" <<<"$got" || fail "'$group' lacks $p"
  done
  [ "$refuse" = - ] && continue
  for p in ${refuse//,/ }; do
    ! grep -qx -- "$p" <<<"$got" || fail "'$group' installs $p, which it does not need"
  done
done <<'GROUPS'
demo dbus-daemon clang,llvm,nginx-light,rsyslog,abigail-tools,libcurl4-doc,sqlite3-doc,libbenchmark-dev,googletest,lintian,qemu-user
test googletest,nginx-light,python3-aiosmtpd,faketime,rsyslog,abigail-tools,clang libbenchmark-dev,libspdlog-dev,lintian,libcurl4-doc
bench libbenchmark-dev,libspdlog-dev,googletest lintian,libcurl4-doc
package lintian,dpkg-dev nginx-light,rsyslog,clang,libbenchmark-dev
cross+arm64 crossbuild-essential-arm64,qemu-user,googletest libbenchmark-dev,crossbuild-essential-armhf
GROUPS
! list cross 2>/dev/null || fail "'cross' without an architecture was accepted"
! list nonsense 2>/dev/null || fail "an unknown group was accepted"
echo "setup test: each task's group holds what it needs and nothing of the others"
