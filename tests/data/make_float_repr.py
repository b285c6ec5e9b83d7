#!/usr/bin/python3
"""Writes float_repr.txt: IEEE-754 bit patterns of doubles and Python's repr of each, the
reference for the shortest round-trip formatter (tests/cpp/support/numtext_test.cpp).

Rows: the edge values below and their negatives; random finite 64-bit patterns up to 10000 rows;
7000 random finite magnitudes +-uniform(1, 10) * 10**k, k in [-320, 308]; 3000 short decimals
round(uniform(1, 10), 0..6) * 10**k, k in [-8, 18]. Seeded, so the file is reproduced byte for
byte by Debian's Python 3.11 (repr and random are stable across its patch releases).

Run: /usr/bin/python3 tests/data/make_float_repr.py (writes beside this script)
"""

import math
import os
import random
import struct

EDGES = [
    5e-324, -5e-324,  # smallest subnormal, listed with both signs
    2.2250738585072014e-308,  # smallest normal
    2.225073858507201e-308,  # largest subnormal
    1.7976931348623157e308,  # largest finite
    1e23,  # nearest double lies below the decimal
    float(2**53 + 1),  # rounds to 2**53
    0.1, 0.2, 0.3, 1 / 3, 2 / 3,
    1e15, 1e16, 9999999999999998.0,  # around repr's switch to the exponent form
    1e-5, 1e-6, 1.234e-5, 1.2345678901234568e17, 1.5e-7,
    2.5, 1.0, 100.0, 5e-5, 9.5e-6, 0.5, 1e21, 1e22,
]


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def main():
    rng = random.Random(20261217)
    values = []
    for x in EDGES:
        values += [x, -x]
    while len(values) < 10000:
        x = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
        if math.isfinite(x):
            values.append(x)
    for _ in range(7000):
        x = math.inf
        while not math.isfinite(x):  # 9.x * 10**308 overflows
            x = rng.uniform(1, 10) * 10.0 ** rng.randint(-320, 308)
        values.append(-x if rng.random() < 0.5 else x)
    for _ in range(3000):
        values.append(round(rng.uniform(1, 10), rng.randint(0, 6)) * 10.0 ** rng.randint(-8, 18))
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "float_repr.txt"), "w", encoding="ascii", newline="\n") as out:
        out.write("# IEEE-754 bits (hex) and Python repr(float) of that double; generator: make_float_repr.py\n")
        for x in values:
            out.write("%016x %s\n" % (bits(x), repr(x)))


if __name__ == "__main__":
    main()
