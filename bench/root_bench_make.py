#!/usr/bin/python3
"""Generates the 10^7-entry tree files of the ROOT reading benchmark.

The tree of a small file written by ROOT itself (tests/data/root/uproot-sample-6.14.00-uncompressed.root)
is the template: its streamer descriptions make the result readable by other readers. The
branches f8 (double), f4 (float), i4 (int), the jagged float branch Af4 and its counter n get
new baskets appended to the file; only fixed-width fields of the tree object are patched (entry
counts, basket counts and the basket tables), so no object in the tree changes its size.

Usage: root_bench_make.py OUT_DIR [N]   writes OUT_DIR/bench-ZS.root and OUT_DIR/bench-ZL.root
"""

import os
import struct
import sys
import zlib

import numpy as np
import zstandard

HERE = os.path.dirname(os.path.abspath(__file__))
TEMPLATE = os.path.join(HERE, "..", "tests", "data", "root", "uproot-sample-6.14.00-uncompressed.root")
BRANCHES = ("n", "f8", "f4", "i4", "Af4")


class Cur:
    def __init__(self, b, pos=0):
        self.b, self.pos = b, pos

    def u8(self):
        self.pos += 1
        return self.b[self.pos - 1]

    def u16(self):
        self.pos += 2
        return struct.unpack_from(">H", self.b, self.pos - 2)[0]

    def u32(self):
        self.pos += 4
        return struct.unpack_from(">I", self.b, self.pos - 4)[0]

    def i32(self):
        self.pos += 4
        return struct.unpack_from(">i", self.b, self.pos - 4)[0]

    def u64(self):
        self.pos += 8
        return struct.unpack_from(">Q", self.b, self.pos - 8)[0]

    def string(self):
        n = self.u8()
        if n == 255:
            n = self.u32()
        self.pos += n
        return self.b[self.pos - n:self.pos].decode("utf-8", "replace")

    def header(self):
        p = self.pos
        w = self.u32()
        if w & 0x40000000:
            v = self.u16()
            return v, p + 4 + (w & 0xBFFFFFFF)
        self.pos = p
        return self.u16(), None

    def skip_obj(self):
        v, end = self.header()
        if end is not None:
            self.pos = end

    def tobject(self):
        self.u16()
        self.u32()
        bits = self.u32()
        if bits & 0x10:
            self.pos += 2

    def tnamed(self):
        self.header()
        self.tobject()
        return self.string(), self.string()


def read_key(c):
    k = {"at": c.pos, "nbytes": c.u32(), "version": c.u16(), "objlen": c.u32()}
    c.u32()
    k["keylen"], k["cycle"] = c.u16(), c.u16()
    wide = k["version"] > 1000
    k["seek"] = c.u64() if wide else c.u32()
    c.u64() if wide else c.u32()
    k["class"], k["name"], k["title"] = c.string(), c.string(), c.string()
    return k


def branches_of(payload, tree_start):
    """Positions of the patched fields of every branch (by name) in the tree payload."""
    c = Cur(payload, tree_start)
    version, _ = c.header()
    c.tnamed()
    for _ in range(3):
        c.skip_obj()
    fields = {"tree_entries": c.pos}
    c.pos += 8 * 4 + (8 if version > 17 else 0) + 8
    c.pos += 12 + (4 if version > 17 else 0)
    nclus = c.i32() if version > 18 else 0
    c.pos += 32 + (8 if version > 17 else 0) + 8
    if version > 18:
        c.pos += 1 + 8 * max(nclus, 0) + 1 + 8 * max(nclus, 0)
    if version > 19:
        c.skip_obj()
    out = {}
    c.header()
    c.tobject()
    c.string()
    n = c.i32()
    c.pos += 4
    for _ in range(n):
        start = c.pos
        w = c.u32()
        end = start + 4 + (w & 0xBFFFFFFF)
        tag = c.u32()
        if tag == 0xFFFFFFFF:
            while payload[c.pos] != 0:
                c.pos += 1
            c.pos += 1
        bv, _ = c.header()
        name, _ = c.tnamed()
        c.skip_obj()
        c.pos += 8
        f = {"eol": c.pos}
        c.pos += 4
        f["write_basket"] = c.pos
        c.pos += 4
        f["entry_number"] = c.pos
        c.pos += 8
        if bv > 12:
            c.skip_obj()
        c.pos += 4
        f["max_baskets"] = c.i32()
        c.pos += 4
        f["entries"] = c.pos
        c.pos += 8 + (8 if bv > 10 else 0)
        f["tot_bytes"] = c.pos
        c.pos += 16
        c.skip_obj()  # branch array
        c.skip_obj()  # leaf array
        f["baskets_obj"] = c.pos
        c.skip_obj()  # basket array
        m = f["max_baskets"]
        f["bytes"] = c.pos + 1
        c.pos += 1 + 4 * m
        f["entry"] = c.pos + 1
        c.pos += 1 + 8 * m
        f["seek"] = c.pos + 1
        out[name] = f
        c.pos = end
    return fields, out


def compress(codec, data):
    out = b""
    for i in range(0, max(len(data), 1), 1 << 23):
        part = data[i:i + (1 << 23)]
        body = zstandard.ZstdCompressor(level=1).compress(part) if codec == "ZS" else zlib.compress(part, 1)
        c, u = len(body), len(part)
        out += codec.encode() + (b"\x01" if codec == "ZS" else b"\x08") + bytes([c & 255, (c >> 8) & 255, c >> 16, u & 255, (u >> 8) & 255, u >> 16])
        out += body
    return out


def basket_key(seek, name, tree, data, nev, with_offsets, codec, width=4):
    """A TBasket key as ROOT writes it, the entry offset table (count n, then n offsets) after
    the data when `with_offsets` holds the per-entry byte starts."""
    name_b, tree_b = name.encode(), tree.encode()
    strings = bytes([7]) + b"TBasket" + bytes([len(name_b)]) + name_b + bytes([len(tree_b)]) + tree_b
    keylen = 4 + 2 + 4 + 4 + 2 + 2 + 4 + 4 + len(strings) + 2 + 4 + 4 + 4 + 4 + 1
    last = keylen + len(data)
    payload = data
    if with_offsets is not None:
        payload += struct.pack(">I", nev + 1) + (np.asarray(with_offsets, dtype=np.int64) + keylen).astype(">u4").tobytes()
        payload += b"\0" * 4
    stored = compress(codec, payload)
    nbytes = keylen + len(stored)
    flag = 0
    hdr = struct.pack(">IHIIHHII", nbytes, 4, len(payload), 0x5A000000, keylen, 1, seek, 100) + strings
    hdr += struct.pack(">HIIIIB", 3, 32000, width if with_offsets is None else 1000, nev, last, flag)
    assert len(hdr) == keylen
    return hdr + stored


def make(out_path, codec, n_entries, n_baskets=8):
    data = bytearray(open(TEMPLATE, "rb").read())
    c = Cur(data, 0)
    c.pos = 4
    c.u32()
    begin = c.u32()
    c.pos = 28
    nbytes_name = c.u32()
    c.pos = begin + nbytes_name
    c.u16()
    c.pos += 16
    c.u32()
    c.u32()
    seek_keys = c.u32()
    c.pos = seek_keys
    read_key(c)
    keys = [read_key(c) for _ in range(c.u32())]
    tkey = next(k for k in keys if k["class"] == "TTree")
    assert tkey["nbytes"] - tkey["keylen"] == tkey["objlen"], "template tree must be stored plain"
    tree_at = tkey["seek"] + tkey["keylen"]
    tree_fields, fields = branches_of(data, tree_at)

    rng = np.random.default_rng(7)
    # One element per entry on average keeps all baskets of a read inside the 256 MiB cache.
    counts = rng.poisson(1.0, n_entries).astype(np.int32)
    columns = {
        "n": counts.astype(">i4").tobytes(),
        "f8": rng.normal(size=n_entries).astype(">f8").tobytes(),
        "f4": rng.normal(size=n_entries).astype(">f4").tobytes(),
        "i4": rng.integers(-1000, 1000, n_entries).astype(">i4").tobytes(),
    }
    flat = rng.normal(size=int(counts.sum())).astype(">f4")
    starts = np.concatenate([[0], np.cumsum(counts)])

    edges = np.linspace(0, n_entries, n_baskets + 1).astype(np.int64)
    for name in BRANCHES:
        f = fields[name]
        assert f["max_baskets"] > n_baskets, (name, f["max_baskets"])
        seeks, sizes = [], []
        for j in range(n_baskets):
            lo, hi = int(edges[j]), int(edges[j + 1])
            if name == "Af4":
                a, b = int(starts[lo]), int(starts[hi])
                body = flat[a:b].tobytes()
                offs = (starts[lo:hi] - starts[lo]) * 4
                key = basket_key(len(data), name, "sample", body, hi - lo, offs, codec)
            else:
                width = 8 if name == "f8" else 4
                key = basket_key(len(data), name, "sample", columns[name][lo * width:hi * width], hi - lo, None,
                                 codec, width)
            seeks.append(len(data))
            sizes.append(len(key))
            data += key
        struct.pack_into(">i", data, f["write_basket"], n_baskets)
        struct.pack_into(">Q", data, f["entry_number"], n_entries)
        struct.pack_into(">Q", data, f["entries"], n_entries)
        m = f["max_baskets"]
        for j in range(m):
            struct.pack_into(">i", data, f["bytes"] + 4 * j, sizes[j] if j < n_baskets else 0)
            struct.pack_into(">Q", data, f["entry"] + 8 * j, int(edges[j]) if j <= n_baskets else 0)
            struct.pack_into(">Q", data, f["seek"] + 8 * j, seeks[j] if j < n_baskets else 0)
    struct.pack_into(">Q", data, tree_fields["tree_entries"], n_entries)
    struct.pack_into(">I", data, 12, len(data))  # fEND
    with open(out_path, "wb") as fh:
        fh.write(data)


def main():
    out = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 10_000_000
    os.makedirs(out, exist_ok=True)
    for codec in ("ZS", "ZL"):
        make(os.path.join(out, f"bench-{codec}.root"), codec, n)


if __name__ == "__main__":
    main()
