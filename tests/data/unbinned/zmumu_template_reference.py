"""Reference values for the histogram template tests: the M branch of uproot-Zmumu.root decoded
straight from the baskets of its uncompressed twin (fixed-size big-endian doubles after each
TBasket key header), then numpy.

Prints the contents of M in 70 <= M <= 110 over the edges [70, 80, 90, 100, 110] and the
extended NLL n - sum ln(n f(x)) of that histogram density at n = 1900; then the templates of the
shifted values M * 1.001 and M * 0.999 (values past the edges in the edge bins) and the NLL of
the selected events under each of them at n = 1900.
"""
import pathlib
import struct

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent / "root" / "uproot-Zmumu-uncompressed.root"


def m_values():
    b = ROOT.read_bytes()
    pat = b"\x07TBasket\x01M\x06events"
    out = []
    p = b.find(pat)
    while p >= 0:
        # Key header before the class name: 4-byte seeks, or 8-byte ones (key version > 1000).
        s = p - 26
        _, _, objlen, _, keylen, _, seek, _ = struct.unpack(">ihiihhii", b[s:s + 26])
        if seek != s:
            s = p - 34
            _, _, objlen, _, keylen, _, seek, _ = struct.unpack(">ihiihhqq", b[s:s + 34])
        assert seek == s
        out.append(np.frombuffer(b[s + keylen:s + keylen + objlen], ">f8"))
        p = b.find(pat, p + 1)
    return np.concatenate(out)


m = m_values()
sel = m[(m >= 70) & (m <= 110)]
edges = np.array([70.0, 80.0, 90.0, 100.0, 110.0])
counts, _ = np.histogram(sel, edges)
density = counts / (counts.sum() * np.diff(edges))
bins = np.clip(np.searchsorted(edges, sel, side="right") - 1, 0, len(counts) - 1)
n = 1900.0
print(len(m), len(sel), counts.tolist())
print(repr(n - np.sum(np.log(n * density[bins]))))


def nll_of(contents):
    f = contents / (contents.sum() * np.diff(edges))
    return n - np.sum(np.log(n * f[bins]))


for factor in (1.001, 0.999):
    shifted = np.clip(np.searchsorted(edges, sel * factor, side="right") - 1, 0, len(counts) - 1)
    template = np.bincount(shifted, minlength=len(counts)).astype(float)
    print(factor, template.tolist(), repr(nll_of(template)))
