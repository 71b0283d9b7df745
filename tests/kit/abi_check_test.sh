#!/usr/bin/env bash
# The ABI check itself, on a small library of its own: a baseline of v1
# passes against v1 and against v1 plus a function, and fails against a
# struct that grew or a changed return type, unless the SONAME was bumped.
#
# usage: abi_check_test.sh ABI_CHECK C_COMPILER
set -euo pipefail
check=$1
cc=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/dlk-abi.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "abi check test: $*" >&2; exit 1; }

# lib NAME SONAME STRUCT_BODY RETURN_TYPE [EXTRA_DECL]
lib() {
  mkdir -p "$tmp/$1"
  cat >"$tmp/$1/t.h" <<H
typedef struct { $3 } Rec;
__attribute__((visibility("default"))) $4 rec_first(const Rec* r);
${5:-}
H
  printf '#include "t.h"\n%s rec_first(const Rec* r) { return r->a; }\n%s\n' "$4" "${6:-}" >"$tmp/$1/t.c"
  "$cc" -g -O0 -shared -fPIC -fvisibility=hidden -I"$tmp/$1" -Wl,-soname,"$2" "$tmp/$1/t.c" -o "$tmp/$1/lib.so"
}

lib v1 libt.so.1 "int a; int b;" int
"$check" update "$tmp/base.abi" "$tmp/v1/lib.so" >/dev/null
lib added libt.so.1 "int a; int b;" int '__attribute__((visibility("default"))) int rec_more(void);' \
  'int rec_more(void) { return 1; }'
lib grown libt.so.1 "int a; int b; int c;" int
lib moved libt.so.1 "int a; long z; int b;" int
lib wider libt.so.1 "int a; int b;" long
lib bumped libt.so.2 "int a; long z; int b;" int

# case expected-status
while read -r name want; do
  got=0
  "$check" check "$tmp/base.abi" "$tmp/$name/lib.so" >"$tmp/$name.out" 2>&1 || got=$?
  [ "$got" -eq "$want" ] || { cat "$tmp/$name.out"; fail "$name: status $got, expected $want"; }
done <<'CASES'
v1 0
added 0
grown 1
moved 1
wider 1
bumped 0
CASES
grep -q "SONAME changed from 'libt.so.1' to 'libt.so.2'" "$tmp/bumped.out" || fail "the SONAME bump was not named"
grep -q "data member insertion" "$tmp/moved.out" || fail "the report does not show the change"
echo "abi check test: compatible versions pass, incompatible ones fail unless the SONAME changed"
