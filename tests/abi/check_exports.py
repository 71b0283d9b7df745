#!/usr/bin/env python3
"""Compares the defined dynamic symbols of a shared library with the names
listed in a folder of export lists (one name per line, '#' comments)."""
import pathlib
import subprocess
import sys


def main() -> int:
    lib, lists_dir = sys.argv[1], pathlib.Path(sys.argv[2])
    wanted = set()
    for path in sorted(lists_dir.glob("*.txt")):
        for line in path.read_text().splitlines():
            line = line.strip()
            if line and not line.startswith("#"):
                wanted.add(line)
    out = subprocess.run(["nm", "-D", "--defined-only", lib], check=True,
                         capture_output=True, text=True).stdout
    have = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3:
            name = parts[2].split("@")[0]
            have.add(name)
    missing = sorted(wanted - have)
    extra = sorted(have - wanted)
    for name in missing:
        print(f"missing from the library: {name}")
    for name in extra:
        print(f"exported but not part of the interface: {name}")
    if missing or extra:
        return 1
    print(f"{len(have)} exported symbols, all part of the interface")
    return 0


if __name__ == "__main__":
    sys.exit(main())
