#!/usr/bin/env python3
"""The reference host's dynamic symbol table must be exactly the functions
declared DLK_API in include/dlk_host.h."""
import re
import subprocess
import sys


def main() -> int:
    lib, header = sys.argv[1], sys.argv[2]
    text = open(header).read()
    wanted = set(re.findall(r"DLK_API[^;(]*?\b(\w+)\s*\(", text))
    out = subprocess.run(["nm", "-D", "--defined-only", lib], check=True,
                         capture_output=True, text=True).stdout
    have = {line.split()[2].split("@")[0] for line in out.splitlines() if len(line.split()) >= 3}
    for name in sorted(wanted - have):
        print(f"declared but not exported: {name}")
    for name in sorted(have - wanted):
        print(f"exported but not declared: {name}")
    if wanted != have:
        return 1
    print(f"{len(have)} exported host functions, exactly those declared")
    return 0


if __name__ == "__main__":
    sys.exit(main())
