#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Seeds are small and each shows one shape the target must handle: sound
input, and the hostile shapes a broken or malicious bridge may send. The
fuzzers add what they find to these folders when run with scripts/fuzz.sh
(kept out of git unless a case is worth keeping)."""
import hashlib
import io
import json
import os
import subprocess
import sys
import tarfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def tar_of(items, fmt=tarfile.PAX_FORMAT):
    """items: (name, kind, data, link) with kind in reg, dir, sym, hard, chr, fifo."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        for name, kind, data, link in items:
            ti = tarfile.TarInfo(name)
            ti.mtime = 1700000000
            ti.mode = 0o644
            if kind == "reg":
                ti.size = len(data)
                t.addfile(ti, io.BytesIO(data))
                continue
            ti.type = {"dir": tarfile.DIRTYPE, "sym": tarfile.SYMTYPE, "hard": tarfile.LNKTYPE,
                       "chr": tarfile.CHRTYPE, "fifo": tarfile.FIFOTYPE}[kind]
            ti.linkname = link
            if kind == "chr":
                ti.devmajor, ti.devminor = 1, 3
            t.addfile(ti)
    # Without the record padding: the end blocks are all a reader needs.
    data = buf.getvalue().rstrip(b"\0")
    data += b"\0" * (-len(data) % 512)
    return data + b"\0" * 1024


GOOD = [("a.txt", "reg", b"hello", ""), ("dir/b.bin", "reg", bytes(range(256)) * 3 + b"x" * 232, ""),
        ("empty", "reg", b"", ""), ("deep/er/c", "reg", b"c" * 512, ""), ("x/../y", "reg", b"yyy", "")]


def batch_reader():
    t = "batch_reader"
    put(t, "good", b"\0" + tar_of(GOOD))
    put(t, "good-gnu", b"\0" + tar_of(GOOD, tarfile.GNU_FORMAT))
    put(t, "reordered-twice", b"\0" + tar_of(list(reversed(GOOD)) + GOOD[:1]))
    put(t, "links-devices-dirs", b"\0" + tar_of([
        ("a.txt", "sym", b"", "/etc/passwd"), ("dir/b.bin", "hard", b"", "../../outside"),
        ("empty", "dir", b"", ""), ("deep/er/c", "chr", b"", ""), ("x/../y", "fifo", b"", "")]))
    put(t, "names-that-climb", b"\0" + tar_of([
        ("../outside", "reg", b"evil", ""), ("/tmp/qv-fuzz-abs", "reg", b"evil", ""),
        ("dir/../../outside", "reg", b"evil", ""), ("n" * 300 + "/long", "reg", b"long", "")] + GOOD))
    put(t, "wrong-size-and-digest", b"\0" + tar_of([("a.txt", "reg", b"HELLO", ""),
                                                    ("dir/b.bin", "reg", b"short", "")]))
    put(t, "truncated", b"\0" + tar_of(GOOD)[:1500])
    zs = subprocess.run(["zstd", "-q", "-c", "--no-check"], input=tar_of(GOOD), capture_output=True,
                        check=True).stdout
    put(t, "raw-zstd", b"\1" + zs)
    put(t, "raw-zstd-cut", b"\1" + zs[: len(zs) // 2])
    put(t, "raw-garbage", b"\1not zstd at all")


def records():
    t = "records"
    share = {"share": {"id": "b1", "name": "Data room", "partner": "P", "direction": "both",
                       "message": "<hi & bye>", "status": "open",
                       "expires_at": "2026-09-30T23:59:59Z", "quota_bytes": 10**12,
                       "max_files": 0, "max_download_bytes": -1, "used_bytes": 5, "files": 2,
                       "downloaded_bytes": 0, "can_upload": True, "can_download": True,
                       "limits": {"part_size": 8 << 20, "large_file": 16 << 20,
                                  "batch_bytes": 64 << 20, "batch_files": 1000, "streams": 6}},
             "credential": {"id": "c1", "label": "laptop"}}
    put(t, "share", json.dumps(share))
    put(t, "share-wrong-types", json.dumps({"share": {"id": 7, "can_upload": "yes", "limits": [1, 2],
                                                      "quota_bytes": "big", "expires_at": 5},
                                            "credential": "none"}))
    entry = {"name": "a", "path": "d/a", "dir": False, "size": 3, "mtime": "2026-01-02T03:04:05Z",
             "sha256": hashlib.sha256(b"abc").hexdigest()}
    put(t, "manifest", json.dumps({"files": [entry, dict(entry, path="d/b", sha256=None)]}))
    put(t, "manifest-absurd-sizes", json.dumps({"files": [
        dict(entry, path="a", size=9223372036854775807), dict(entry, path="b", size=9223372036854775807),
        dict(entry, path="c", size=-1), dict(entry, path="d", size=1e300),
        dict(entry, path="e", size=18446744073709551615), dict(entry, path="../evil", size=1)],
        "share": {"limits": {"large_file": 9223372036854775807, "batch_bytes": 9223372036854775807,
                             "batch_files": 2}}}))
    put(t, "listing", json.dumps({"entries": [dict(entry, dir=True, sha256=None), 5, None, "x"]}))
    put(t, "init", json.dumps({"already": False, "upload_id": "u1", "part_size": 4, "parts_total": 3,
                               "parts_done": [0, 2], "size": 10}))
    put(t, "init-bad", json.dumps({"upload_id": "u1", "part_size": 0, "parts_total": -3,
                                   "parts_done": [99, -1], "size": 10}))
    put(t, "deep", "[" * 600 + "]" * 600)
    put(t, "trailing", '{"files":[]} and then some')
    put(t, "truncated", json.dumps({"files": [entry] * 3})[:150])


def glob():
    t = "glob"
    for i, (p, s) in enumerate([("*.tmp", "a/b/c.tmp"), ("logs/*", "logs/a/b"), ("[a-c]?x", "b/x"),
                                ("[^a]*", "abc"), ("\\*", "*"), ("[\\]]", "]"), ("[a-", "a"),
                                ("[]", "x"), ("a\\", "a"), ("**/x", "y/x"), ("*a*a*a*a*a*b", "a" * 40),
                                ("grüße/*", "grüße/x"), ("[α-ω]", "β"), ("\xff*", "\xff\xfe")]):
        put(t, "seed%02d" % i, p.encode("utf-8", "surrogateescape") + b"\0" +
            s.encode("utf-8", "surrogateescape"))


def done_list():
    t = "done_list"
    for i, s in enumerate(["3 0 1 ", "0 1 2 12", "123 ", "x 7 -1 9223372036854775807 99999999999999999999 ",
                           "\t4\n5\r\n", "007 +8 -0 ", ""]):
        put(t, "seed%d" % i, s)


def rfc3339():
    t = "rfc3339"
    for i, s in enumerate(["2026-01-02T03:04:05Z", "2026-09-30T23:59:59.5+02:00",
                           "2026-01-02T03:04:05.123456789123Z", "9999-12-31T23:59:59Z",
                           "0001-01-01T00:00:00-23:59", "2024-02-29T12:00:00Z", "2023-02-29T12:00:00Z",
                           "2026-01-02T03:04:05.Z", "2026-01-02 03:04:05Z", "1677-09-21T00:12:43Z"]):
        put(t, "seed%d" % i, s)


if __name__ == "__main__":
    for f in (batch_reader, records, glob, done_list, rfc3339):
        f()
    sys.exit(0)
