#!/usr/bin/env python3
"""Reads the property list embedded in a Mach-O executable's __TEXT,__info_plist
section, in each architecture of a universal file, and writes it to
OUT/ARCH.plist. Fails when an architecture has none, when it does not parse, or
when it lacks a key that the listener needs where it is its own responsible
process (macOS 26 ends it with SIGABRT then). Reads the file itself, so that the
same check runs on Linux against the Mach-O files that the macOS check links.
Usage: embedded-plist.py EXECUTABLE OUT"""
import os
import plistlib
import struct
import sys

NEEDED = ("CFBundleIdentifier", "CFBundleName", "NSMicrophoneUsageDescription",
          "NSSpeechRecognitionUsageDescription")
ARCHES = {0x01000007: "x86_64", 0x0100000C: "arm64"}
LC_SEGMENT_64 = 0x19


def slices(data):
    """(cpu type, bytes) of each architecture."""
    magic = struct.unpack_from(">I", data, 0)[0]
    if magic in (0xCAFEBABE, 0xCAFEBABF):
        count = struct.unpack_from(">I", data, 4)[0]
        for i in range(count):
            if magic == 0xCAFEBABE:
                cpu, _, offset, size, _ = struct.unpack_from(">iiIII", data, 8 + 20 * i)
            else:
                cpu, _, offset, size, _, _ = struct.unpack_from(">iiQQII", data, 8 + 32 * i)
            yield cpu, data[offset:offset + size]
    else:
        yield struct.unpack_from("<i", data, 4)[0], data


def info_plist(macho):
    """The bytes of __TEXT,__info_plist, or None."""
    magic, _, _, _, commands, _, _, _ = struct.unpack_from("<IiiIIIII", macho, 0)
    if magic != 0xFEEDFACF:
        raise ValueError("not a 64-bit Mach-O file")
    at = 32
    for _ in range(commands):
        command, size = struct.unpack_from("<II", macho, at)
        if command == LC_SEGMENT_64:
            sections = struct.unpack_from("<I", macho, at + 64)[0]
            for k in range(sections):
                s = at + 72 + 80 * k
                name = macho[s:s + 16].rstrip(b"\0")
                segment = macho[s + 16:s + 32].rstrip(b"\0")
                _, length, offset = struct.unpack_from("<QQI", macho, s + 32)
                if segment == b"__TEXT" and name == b"__info_plist":
                    return macho[offset:offset + length]
        at += size
    return None


def main():
    executable, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    with open(executable, "rb") as f:
        data = f.read()
    failed = False
    for cpu, macho in slices(data):
        arch = ARCHES.get(cpu, f"cpu{cpu:#x}")
        section = info_plist(macho)
        if section is None:
            print(f"{executable} ({arch}): no __TEXT,__info_plist section")
            failed = True
            continue
        section = section.rstrip(b"\0")
        try:
            plist = plistlib.loads(section)
        except Exception as e:  # any parse failure is the finding
            print(f"{executable} ({arch}): its property list does not parse: {e}")
            failed = True
            continue
        path = os.path.join(out, arch + ".plist")
        with open(path, "wb") as f:
            f.write(section)
        missing = [k for k in NEEDED if not isinstance(plist.get(k), str) or not plist[k]]
        if missing:
            print(f"{executable} ({arch}): lacks {', '.join(missing)}")
            failed = True
        else:
            print(f"{executable} ({arch}): {path}, with {', '.join(NEEDED)}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
