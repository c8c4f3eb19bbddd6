"""Near twins: images of the splits checked whose perceptual hashes lie within
the chosen distance of each other, directly or through one's mirrored hash, in
groups: the connected components of such pairs, within each split and across
the splits. The engine finds the pairs (near_pairs) without comparing every two.

Images with no hash are not compared, nor those whose hash holds too little
detail to mean anything (blank, uniform); two images of identical bytes are no
pair (they are duplicates), two of splits walked from one directory neither."""

from bisect import bisect_right
from collections import deque
from typing import NamedTuple

import numpy as np

from ..host import engine


class Member(NamedTuple):
    """An image of a group, in split and walk order: the first is the one placed.
    The others carry their distance to the member they were reached from (`via`,
    its path; None for the first one), and whether only a mirror came that near;
    each its position in its split's walk."""

    split: str
    path: str
    distance: int = 0
    mirrored: bool = False
    via: str | None = None
    position: int = 0


class Twins(NamedTuple):
    within: dict  # {split: [[Member, ...], ...]} groups of near twins in one split
    across: list  # [[Member, ...], ...] groups of near twins of two or more splits
    unhashed: dict  # {split: its images with no hash, not compared}
    plain: dict  # {split: its images whose hash is too plain to compare}


def twins(ctx):
    """The near twins of every split the context walked, at ctx.options.similar_distance."""
    splits = list(ctx.walks)
    # Per split, the walk positions of its images compared, and their two
    # hashes in turn, taken from the walks' fact columns (whether walked here or
    # on a cluster's workers): the paths are read for the paired alone.
    unhashed, plain, compared = {}, {}, {}
    for split, columns in ctx.fact_columns.items():
        hashed = columns["hashed"]
        unhashed[split] = len(columns) - int(np.count_nonzero(hashed))
        compared[split] = np.flatnonzero(hashed & columns["informative"])
        plain[split] = int(np.count_nonzero(hashed)) - len(compared[split])
    pairs, members = [], {}
    if sum(map(len, compared.values())) > 1:
        found = engine.near_pairs(
            np.concatenate([ctx.fact_columns[split]["phash"][k] for split, k in compared.items()]),
            np.concatenate([ctx.fact_columns[split]["mirror"][k] for split, k in compared.items()]),
            ctx.options.similar_distance,
        )
        found = [p.tolist() for p in found]
        members = _members(ctx, compared, {*found[0], *found[1]})
        pairs = _compared(ctx, members, zip(*found, strict=True))
    within = {split: [] for split in splits}
    for group in _components(members, [p for p in pairs if members[p[0]][0] == members[p[1]][0]]):
        within[group[0].split].append(group)
    across = [g for g in _components(members, pairs) if len({m.split for m in g}) > 1]
    return Twins(within, across, unhashed, plain)


def _members(ctx, compared, wanted):
    """{member: (split, path, walk position)} of the members `wanted` (numbered
    through the splits' compared images in turn), their paths read from the walks' facts."""
    splits, starts = list(compared), np.cumsum([0, *map(len, compared.values())]).tolist()
    by_split = {}
    for k in wanted:
        s = bisect_right(starts, k) - 1
        by_split.setdefault(splits[s], {})[int(compared[splits[s]][k - starts[s]])] = k
    members = {}
    for split, positions in by_split.items():
        for position, path in ctx.paths_at(split, sorted(positions)):
            members[positions[position]] = (split, path, position)
    return members


def _compared(ctx, members, found):
    """(i, j, distance, mirrored) of the pairs found that are compared: not of
    identical bytes, not of two splits of one directory."""
    copy_of = {(s, path): k for k, group in enumerate(ctx.identical_groups) for s, path, _ in group}
    pairs = []
    for a, b, d, m in found:
        (sa, pa, _), (sb, pb, _) = members[a], members[b]
        same_bytes = copy_of.get((sa, pa), -1) == copy_of.get((sb, pb), -2)
        if not same_bytes and ctx.compared(sa, sb):
            pairs.append((a, b, d, m))
    return pairs


def _components(members, pairs):
    """The connected components of the pairs, each in member order. Each member
    but the first is reached from the nearest in steps, its distance its link's,
    so that every distance given is within the chosen one."""
    links = {}
    for a, b, d, m in pairs:
        links.setdefault(a, []).append((b, d, m))
        links.setdefault(b, []).append((a, d, m))
    seen, groups = set(), []
    for start in sorted(links):  # the least of a component comes first: its first member
        if start in seen:
            continue
        seen.add(start)
        reached, queue = {start: _member(members, start)}, deque([start])
        while queue:
            k = queue.popleft()
            for other, d, m in sorted(links[k]):
                if other not in seen:
                    seen.add(other)
                    reached[other] = _member(members, other, d, m, None if k == start else members[k][1])
                    queue.append(other)
        groups.append([reached[k] for k in sorted(reached)])
    return groups


def _member(members, k, distance=0, mirrored=False, via=None):
    split, path, position = members[k]
    return Member(split, path, distance, mirrored, via, position)
