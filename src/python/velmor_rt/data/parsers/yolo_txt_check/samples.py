"""The page's class samples: per class, the first SAMPLES images in walk order
that hold it, none a near twin of one taken before it. Each walk (a split's, or
a range's on a cluster's worker) lists its candidates; the pick takes the walks'
lists in walk order, so that a split in shards is picked from as a whole.

Whether a range's image is taken depends on what the ranges before it took,
which its walk does not know: an image taken before may be a near twin of the
range's first candidates, and let in their own twins further on. So a range
lists every image of the class but two kinds, which no earlier pick can let in:
- an image whose hash equals an earlier candidate's: whatever holds that one
  out holds it out too, and that one taken is its twin;
- every image after 3 * SAMPLES - 2 candidates pairwise more than twice
  TWIN_DISTANCE apart (or with no hash). An image taken, before the range or in
  it, holds out at most two of them (one near its hash, one near its mirror's).
  Were the class not full by then, t < SAMPLES images taken, at most 2t of them
  would be held out and at most t taken: 3 * SAMPLES - 2 - 3t > 0 left neither,
  which cannot be. So it is full, and takes no image after them."""

from .findings.similar import SIMILAR_DISTANCE

SAMPLES = 4  # images shown for each class
# Hashes this many bits apart or closer, directly or one against the other's
# mirror, are of near twins: a class's sample shows one of them. The similar
# kinds' default distance (bench/README.md, "Near twins").
TWIN_DISTANCE = SIMILAR_DISTANCE
APART = 3 * SAMPLES - 2


def twin_hashes(image_facts):
    """The image's (hash, mirror hash) to tell its near twins by; None where it has
    no hash (not decoded here, or by a decoder of the caller's) or too little
    detail for its hash to mean anything: then it is no near twin of any image."""
    if image_facts is None or image_facts.phash is None or not image_facts.informative:
        return None
    return image_facts.phash, image_facts.mirror


def twins(a, b):
    """Whether the image of hashes `a` is a near twin of the one of `b`, taken before it."""
    if a is None or b is None:
        return False
    return min((a[0] ^ b[0]).bit_count(), (a[0] ^ b[1]).bit_count()) <= TWIN_DISTANCE


def _apart(a, b):
    return a is None or b is None or (a[0] ^ b[0]).bit_count() > 2 * TWIN_DISTANCE


class _Listed:
    """One class's candidates in a walk."""

    def __init__(self):
        self.candidates, self.hashes, self.apart = [], set(), []

    def offer(self, path, own):
        if len(self.apart) >= APART or (own is not None and own[0] in self.hashes):
            return
        self.candidates.append((path, own))
        if own is not None:
            self.hashes.add(own[0])
        if all(_apart(own, other) for other in self.apart):
            self.apart.append(own)


def candidates(records, facts):
    """{class name: [(image path, its twin hashes)]} of the walk's `records` in walk
    order, by the images' facts {path: ImageFacts}: the images that may be taken
    for the class, whatever the walks before took."""
    listed = {}
    for rec in records or ():
        own = twin_hashes(facts.get(rec.image_path))
        for name in dict.fromkeys(str(inst.category_id) for inst in rec.instances):
            listed.setdefault(name, _Listed()).offer(rec.image_path, own)
    return {name: found.candidates for name, found in listed.items()}


class Pick:
    """The samples taken from the walks' candidates, given in walk order."""

    def __init__(self, norm):
        self.norm = norm  # the path an image is told apart by: one in two splits is taken once
        self.held = {}  # class name -> [(path, its hashes)]

    def add(self, listed):
        for name, found in listed.items():
            held = self.held.setdefault(name, [])
            for path, own in found:
                if len(held) >= SAMPLES:
                    break
                path = self.norm(path)
                if all(path != p and not twins(own, h) for p, h in held):
                    held.append((path, own))

    def samples(self):
        """[(class name, its images' paths)], by name."""
        return [(name, [path for path, _ in self.held[name]]) for name in sorted(self.held)]
