#!/usr/bin/env python3
"""Writes the small patch set that tests/signing/make-fixtures.sh signs, laid
out as the generator lays one out:

  OUT/client/    the client folder it was made from
  OUT/site/      its published form: client.db (tables clients,
                 file_sha256 and file_packs), a verbatim entry and a gzip
                 entry, and the pack packs/00000.gzip.gzip holding the
                 verbatim entry as a gzip member
  OUT/bad-digest.db   client.db with the SHA-256 of every file changed (the
                      file hashes still match the published files)
  OUT/no-digests.db   client.db without the table file_sha256

The file hash is XXH3 64-bit with seed 651, taken with the system's libxxhash.
"""
import ctypes
import gzip
import hashlib
import os
import sqlite3
import sys

VERBATIM_LIMIT = 51200
PACK = "packs/00000.gzip.gzip"

xxhash = ctypes.CDLL("libxxhash.so.0")
xxhash.XXH3_64bits_withSeed.restype = ctypes.c_uint64
xxhash.XXH3_64bits_withSeed.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint64]


def file_hash(data):
    return str(xxhash.XXH3_64bits_withSeed(data, len(data), 651))


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)


def manifest(path, rows, digests, packs=()):
    if os.path.exists(path):
        os.remove(path)
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE clients (file TEXT NOT NULL, size INTEGER NOT NULL, hash TEXT NOT NULL)")
    db.executemany("INSERT INTO clients VALUES (?, ?, ?)", rows)
    if digests is not None:
        db.execute("CREATE TABLE file_sha256 (file TEXT PRIMARY KEY NOT NULL, sha256 TEXT NOT NULL)")
        db.executemany("INSERT INTO file_sha256 VALUES (?, ?)", digests)
    db.execute("CREATE TABLE file_packs (file TEXT PRIMARY KEY NOT NULL, pack TEXT NOT NULL, "
               "offset INTEGER NOT NULL, length INTEGER NOT NULL) WITHOUT ROWID")
    db.executemany("INSERT INTO file_packs VALUES (?, ?, ?, ?)", packs)
    db.commit()
    db.close()


def main(out):
    files = {
        "readme.txt": b"a signed patch set\n",
        "system/big.dat": bytes((i * 7 // 5) % 251 for i in range(70000)),
    }
    rows, digests, packs = [], [], []
    pack = b""
    for name, data in files.items():
        write(os.path.join(out, "client", name), data)
        published = name
        body = data
        if len(data) > VERBATIM_LIMIT:
            published += ".gzip"
            body = gzip.compress(data, compresslevel=9, mtime=0)
        else:
            member = gzip.compress(data, compresslevel=9, mtime=0)
            packs.append((published, PACK, len(pack), len(member)))
            pack += member
        write(os.path.join(out, "site", published), body)
        rows.append((published, len(data), file_hash(data)))
        digests.append((published, hashlib.sha256(data).hexdigest()))
    write(os.path.join(out, "site", PACK), pack)
    manifest(os.path.join(out, "site", "client.db"), rows, digests, packs)
    wrong = [(name, hashlib.sha256(digest.encode()).hexdigest()) for name, digest in digests]
    manifest(os.path.join(out, "bad-digest.db"), rows, wrong, packs)
    manifest(os.path.join(out, "no-digests.db"), rows, None, packs)


if __name__ == "__main__":
    main(sys.argv[1])
