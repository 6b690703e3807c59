#!/usr/bin/env python3
"""An independent writer of the rule-set binary forms, for the readers' tests.

    write_forms.py OUTDIR

writes OUTDIR/domain.bin (the succinct domain set of DOMAINS), OUTDIR/ipcidr.bin (the
IP range set of PREFIXES) and OUTDIR/memhash.txt (memhashFallback of fixed inputs, one
"length seed hash" a line, in hex). Built from the written layout alone: keys are the
patterns reversed by code points, nodes numbered breadth-first, one 0 bit per edge and a
closing 1 bit per node, words little-endian in bits and written big-endian.
"""
import ipaddress
import struct
import sys

DOMAINS = ["b.c", "+.d.e", "*.f.g", "a.*.b.c", ".h.i", "ma.b.c", "x-1.example.com", "+.example.org"]
PREFIXES = ["10.0.0.0/25", "10.0.0.128/25", "10.0.2.5/24", "192.0.2.0/24", "2001:db8::/32",
            "::ffff:172.16.0.0/108", "0.0.0.0/32"]
MEMHASH_LENGTHS = [0, 3, 8, 16, 32, 33, 100]
MEMHASH_SEEDS = [0, 0x9E3779B9]
M64 = (1 << 64) - 1


def trie_texts(pattern):
    # The trie stores "+.x" as x and the deeper-names entry ".x"; its walk reads the
    # latter back as "+.x".
    if pattern.startswith("+."):
        return [pattern[2:], pattern]
    if pattern.startswith("."):
        return ["+" + pattern]
    return [pattern]


def set_bit(words, i):
    while len(words) <= i // 64:
        words.append(0)
    words[i // 64] |= 1 << (i % 64)


def domain_set(patterns):
    keys = sorted({"".join(reversed(t)).encode() for p in patterns for t in trie_texts(p)})
    leaves, bitmap, labels = [], [], bytearray()
    queue = [(0, len(keys), 0)]
    bit = 0
    i = 0
    while i < len(queue):
        start, end, col = queue[i]
        if len(keys[start]) == col:
            set_bit(leaves, i)
            start += 1
        j = start
        while j < end:
            c = keys[j][col]
            k = j + 1
            while k < end and keys[k][col] == c:
                k += 1
            queue.append((j, k, col + 1))
            labels.append(c)
            while len(bitmap) <= bit // 64:
                bitmap.append(0)
            bit += 1
            j = k
        set_bit(bitmap, bit)
        bit += 1
        i += 1
    out = bytearray(b"\x01")
    for words in (leaves, bitmap):
        out += struct.pack(">q", len(words))
        for w in words:
            out += struct.pack(">Q", w)
    out += struct.pack(">q", len(labels)) + bytes(labels)
    return bytes(out)


def ip_ranges(prefixes):
    ranges = []
    for text in prefixes:
        net = ipaddress.ip_network(text, strict=False)
        ranges.append((net.version, int(net.network_address), int(net.broadcast_address)))
    ranges.sort()
    merged = []
    for r in ranges:
        if merged and merged[-1][0] == r[0] and r[1] <= merged[-1][2] + 1:
            merged[-1] = (r[0], merged[-1][1], max(merged[-1][2], r[2]))
        else:
            merged.append(r)
    out = bytearray(b"\x01") + struct.pack(">q", len(merged))
    for version, lo, hi in merged:
        for v in (lo, hi):
            if version == 4:
                v |= 0xFFFF << 32
            out += v.to_bytes(16, "big")
    return bytes(out)


def rotl31(x):
    return ((x << 31) | (x >> 33)) & M64


def memhash(p, seed):
    m1, m2, m3, m4 = 0xEA38EC9079F01541, 0x2723A30D96DA1399, 0x83CF8EADF876D2D7, 0xDBCFC27B643DF693

    def mix(h):
        return (rotl31((h * m1) & M64) * m2) & M64

    def w32(at):
        return int.from_bytes(p[at:at + 4], "little")

    def w64(at):
        return int.from_bytes(p[at:at + 8], "little")

    s = len(p)
    h = (seed + s) & M64
    at = 0
    if s > 32:
        a, b, c, d = h, seed, seed, seed
        while s >= 32:
            a = (rotl31(((a ^ w64(at)) * m1) & M64) * m2) & M64
            b = (rotl31(((b ^ w64(at + 8)) * m2) & M64) * m3) & M64
            c = (rotl31(((c ^ w64(at + 16)) * m3) & M64) * m4) & M64
            d = (rotl31(((d ^ w64(at + 24)) * m4) & M64) * m1) & M64
            at += 32
            s -= 32
        h = a ^ b ^ c ^ d
    if 1 <= s <= 3:
        h ^= p[at]
        h ^= p[at + s // 2] << 8
        h ^= p[at + s - 1] << 16
        h = mix(h)
    elif 4 <= s <= 8:
        h ^= w32(at)
        h ^= w32(at + s - 4) << 32
        h = mix(h)
    elif 9 <= s <= 16:
        h = mix(h ^ w64(at))
        h = mix(h ^ w64(at + s - 8))
    elif 17 <= s <= 32:
        h = mix(h ^ w64(at))
        h = mix(h ^ w64(at + 8))
        h = mix(h ^ w64(at + s - 16))
        h = mix(h ^ w64(at + s - 8))
    h ^= h >> 29
    h = (h * m3) & M64
    h ^= h >> 32
    return h


def main():
    out = sys.argv[1]
    with open(out + "/domain.bin", "wb") as f:
        f.write(domain_set(DOMAINS))
    with open(out + "/ipcidr.bin", "wb") as f:
        f.write(ip_ranges(PREFIXES))
    with open(out + "/memhash.txt", "w") as f:
        for n in MEMHASH_LENGTHS:
            data = bytes((i * 7 + 1) & 0xFF for i in range(n))
            for seed in MEMHASH_SEEDS:
                f.write("%x %x %x\n" % (n, seed, memhash(data, seed)))


if __name__ == "__main__":
    main()
