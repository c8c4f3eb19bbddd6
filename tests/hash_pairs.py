"""The reference every near-twin search is checked against: every pair of 64-bit
hashes compared, directly and through either image's mirrored hash."""

import numpy as np


def popcount(x):
    """Bits set in each uint64."""
    x = x - ((x >> np.uint64(1)) & np.uint64(0x5555555555555555))
    x = (x & np.uint64(0x3333333333333333)) + ((x >> np.uint64(2)) & np.uint64(0x3333333333333333))
    x = (x + (x >> np.uint64(4))) & np.uint64(0x0F0F0F0F0F0F0F0F)
    return ((x * np.uint64(0x0101010101010101)) >> np.uint64(56)).astype(np.uint8)


def pair_distances(h, m):
    """Every pair i < j: (i, j, the least of its direct and mirrored distances, its direct one)."""
    i, j = np.triu_indices(len(h), 1)
    direct = popcount(h[i] ^ h[j])
    nearest = np.minimum(direct, np.minimum(popcount(h[i] ^ m[j]), popcount(m[i] ^ h[j])))
    return i, j, nearest, direct


def every_pair(h, m, d):
    """What engine.near_pairs(h, m, d) returns, from every pair compared."""
    i, j, nearest, direct = pair_distances(h, m)
    keep = nearest <= d
    return i[keep], j[keep], nearest[keep], direct[keep] > d
