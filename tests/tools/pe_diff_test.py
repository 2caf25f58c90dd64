#!/usr/bin/env python3
"""tools/pe_diff.py against altered copies of a real Windows build.

    pe_diff_test.py PROGRAM.exe

Each case alters a copy the way two builds come to differ and checks which
part the tool names first and which parts it lists.
"""
import os
import struct
import subprocess
import sys
import tempfile

TOOL = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "pe_diff.py")


def sections(data):
    """name -> (section table entry offset, raw size, raw offset), in order."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count = struct.unpack_from("<H", data, pe + 6)[0]
    table = pe + 24 + struct.unpack_from("<H", data, pe + 20)[0]
    found = {}
    for index in range(count):
        entry = table + 40 * index
        name = data[entry:entry + 8].rstrip(b"\0").decode()
        size, at = struct.unpack_from("<II", data, entry + 16)
        found[name] = (entry, size, at)
    return found


def flip_in(name):
    """A byte of the section changes, and with it the header's checksum."""
    def alter(data):
        _, size, at = sections(data)[name]
        data[at + size // 2] ^= 0xFF
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        data[pe + 24 + 64] ^= 0x01
    return alter


def stamp(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    data[pe + 8] ^= 0x01


def append_signature(data):
    data.extend(b"\x08\x00\x00\x00\x00\x02\x02\x00" + bytes(0x200))


def grow(name):
    """The section gets 0x200 bytes longer and every later one moves."""
    def alter(data):
        found = sections(data)
        entry, size, at = found[name]
        data[at + size:at + size] = bytes(range(256)) * 2
        struct.pack_into("<I", data, entry + 16, size + 0x200)
        for other, (other_entry, _, other_at) in found.items():
            if other_at > at:
                struct.pack_into("<I", data, other_entry + 20, other_at + 0x200)
    return alter


CASES = [
    # name, alteration, status, first part named, parts that must not be listed
    ("same bytes", lambda data: None, 0, None, []),
    ("a byte of .rdata", flip_in(".rdata"), 1, "section .rdata", ["section .text"]),
    ("only the link time", stamp, 1, "COFF header: TimeDateStamp", ["section ."]),
    ("a signature appended", append_signature, 1, "what follows the last section", ["section ."]),
    ("a longer .rdata moves the rest", grow(".rdata"), 1, "section .rdata",
     ["section .pdata", "section .xdata", "section .rsrc", "section .reloc"]),
]


def main(argv):
    original = open(argv[1], "rb").read()
    failures = 0
    with tempfile.TemporaryDirectory() as scratch:
        first = os.path.join(scratch, "first.exe")
        with open(first, "wb") as f:
            f.write(original)
        for name, alter, status, named, absent in CASES:
            data = bytearray(original)
            alter(data)
            second = os.path.join(scratch, "second.exe")
            with open(second, "wb") as f:
                f.write(data)
            run = subprocess.run([sys.executable, TOOL, first, second],
                                 capture_output=True, text=True)
            problems = []
            if run.returncode != status:
                problems.append(f"exit status {run.returncode}, not {status}")
            if named is None and run.stdout:
                problems.append("it printed something")
            if named is not None and not run.stdout.startswith(f"first difference in {named}"):
                problems.append(f"it didn't name {named} first")
            listed = run.stdout.partition("differing: ")[2]
            problems += [f"it listed {part}" for part in absent if part in listed]
            print(f"{'ok' if not problems else 'FAILED'}: {name}: {run.stdout.strip()}")
            for problem in problems:
                print(f"  {problem}")
            failures += bool(problems)
        # No PE image at all: the first differing byte.
        text = [os.path.join(scratch, n) for n in ("a.txt", "b.txt")]
        for path, content in zip(text, (b"same, then A", b"same, then B")):
            with open(path, "wb") as f:
                f.write(content)
        run = subprocess.run([sys.executable, TOOL, *text], capture_output=True, text=True)
        ok = run.returncode == 1 and "the bytes, at file offset 0xb " in run.stdout
        print(f"{'ok' if ok else 'FAILED'}: no PE image: {run.stdout.strip()}")
        failures += not ok
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
