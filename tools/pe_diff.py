#!/usr/bin/env python3
"""Names the first part in which two builds of a Windows program differ.

    pe_diff.py A.exe B.exe

Exit status 0 and no output when the files are the same bytes. Otherwise one
line and exit status 1: the first differing section by name (or, when no
section differs, the first differing part: a header field, the section
headers, the COFF symbol table, or what follows the last section, such as an
Authenticode signature) with the file offset of its first differing byte,
then every differing part. Parts are matched by name, so a section that
only grew is named without those it moved. Files that are no PE images are
named by their first differing byte. Exit status 2 when a
file can't be read.
"""
import struct
import sys


def parts(data):
    """(name, start, end) of each part of a PE image in file order, or None."""
    if len(data) < 0x40 or data[:2] != b"MZ":
        return None
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if pe + 24 > len(data) or data[pe:pe + 4] != b"PE\0\0":
        return None
    coff = pe + 4
    sections, stamp_at = struct.unpack_from("<H", data, coff + 2)[0], coff + 4
    symbols_at, symbol_count = struct.unpack_from("<II", data, coff + 8)
    optional_size = struct.unpack_from("<H", data, coff + 16)[0]
    optional = coff + 20
    table = optional + optional_size
    found = [
        ("DOS header and stub", 0, pe),
        ("PE signature and COFF header (before the time stamp)", pe, stamp_at),
        ("COFF header: TimeDateStamp", stamp_at, stamp_at + 4),
        ("COFF header (after the time stamp)", stamp_at + 4, optional),
    ]
    checksum_at = optional + 64
    if optional_size >= 68:
        found += [
            ("optional header (before the checksum)", optional, checksum_at),
            ("optional header: CheckSum", checksum_at, checksum_at + 4),
            ("optional header (after the checksum) and data directories", checksum_at + 4, table),
        ]
    else:
        found.append(("optional header", optional, table))
    found.append(("the section headers", table, table + 40 * sections))
    end = table + 40 * sections
    for index in range(sections):
        entry = table + 40 * index
        if entry + 40 > len(data):
            break
        raw_name = data[entry:entry + 8].rstrip(b"\0").decode("latin-1")
        if raw_name.startswith("/") and raw_name[1:].isdigit() and symbols_at:
            # A long name (".debug_info"): an offset into the string table.
            at = symbols_at + 18 * symbol_count + int(raw_name[1:])
            raw_name = data[at:data.find(b"\0", at)].decode("latin-1") or raw_name
        size, at = struct.unpack_from("<II", data, entry + 16)
        if size:
            found.append(("section " + raw_name, at, at + size))
            end = max(end, at + size)
    if symbols_at:
        found.append(("COFF symbol table and strings", symbols_at, len(data)))
    elif end < len(data):
        found.append(("what follows the last section (a signature or other appended data)", end, len(data)))
    return sorted(found, key=lambda part: part[1])


def first_difference(a, b, start=0, end=None):
    """Offset of the first byte in [start, end) in which a and b differ, or None."""
    end = max(len(a), len(b)) if end is None else end
    for offset in range(start, end):
        if offset >= len(a) or offset >= len(b) or a[offset] != b[offset]:
            return offset
    return None


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        with open(argv[1], "rb") as f:
            a = f.read()
        with open(argv[2], "rb") as f:
            b = f.read()
    except OSError as error:
        print(f"pe_diff: {error}", file=sys.stderr)
        return 2
    if a == b:
        return 0
    layout, other = parts(a), parts(b)
    if layout is None or other is None:
        offset = first_difference(a, b)
        print(f"first difference in the bytes, at file offset {offset:#x} "
              f"(sizes {len(a)} and {len(b)} bytes)")
        return 1
    # Parts are matched by name: a longer path in one build moves every later
    # section, so offsets alone would blame them all.
    in_b = {name: (start, end) for name, start, end in other}
    differing = []
    for name, start, end in layout:
        if name not in in_b:
            differing.append((name + " (only in the first file)", start))
            continue
        b_start, b_end = in_b[name]
        if a[start:end] != b[b_start:b_end]:
            offset = first_difference(a[start:end], b[b_start:b_end])
            differing.append((name, start + offset))
    differing += [(name + " (only in the second file)", start)
                  for name, start, _ in other if name not in dict((n, 0) for n, _, _ in layout)]
    first = next((d for d in differing if d[0].startswith("section ")), None)
    if first is None:
        first = differing[0] if differing else ("padding between parts", first_difference(a, b))
    print(f"first difference in {first[0]}, at file offset {first[1]:#x}; differing: "
          + ", ".join(name for name, _ in differing))
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
