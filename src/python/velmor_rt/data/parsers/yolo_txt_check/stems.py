"""The stems of a split's listed images, and of its label files, held compactly
for orphan-label to ask which label stems no image has: their bytes in one
buffer, their 64-bit hashes and offsets, some 29 bytes a stem where a
set of them takes some 90. A stem asked about is looked up among the sorted
hashes and confirmed against the bytes of the stem found, so that a collision
never hides a label file."""

from array import array
from itertools import accumulate, batched, islice

import numpy as np

END = b"/"  # ends each stem in the buffer: no name holds it
BATCH = 4096  # stems encoded, hashed or looked up at a time


def stem_text(stems):
    """The stems, each ended by END, as bytes: UTF-8 with lone surrogates passed
    (a name the file system did not decode), which gives each text bytes of its own."""
    return "".join(stem + "/" for stem in stems).encode("utf-8", "surrogatepass")


class Stems:
    """Stems added in runs of stem_text(); their hashes are this process's own, so
    a run is hashed where it is added."""

    def __init__(self):
        self._text = bytearray()
        self._hashes = array("q")
        self._starts = array("Q", (0,))  # where each stem starts in the buffer, and where the next would

    @classmethod
    def of(cls, stems):
        made = cls()
        for run in batched(stems, BATCH, strict=False):
            made.add(stem_text(run))
        return made

    def add(self, text):
        stems = text.split(END)[:-1]
        self._hashes.extend(map(hash, stems))
        self._starts.extend(islice(accumulate((len(stem) + 1 for stem in stems), initial=len(self._text)), 1, None))
        self._text += text

    def _runs(self):
        """The stems' bytes in runs of BATCH, in the order added, with their hashes."""
        starts, hashes = self._starts, np.frombuffer(self._hashes, np.int64)
        for first in range(0, len(hashes), BATCH):
            last = min(first + BATCH, len(hashes))
            yield bytes(self._text[starts[first] : starts[last]]).split(END)[:-1], hashes[first:last]

    def missing(self, other):
        """The stems of `other` (Stems of this process) not among these, as bytes, in order."""
        if not self._hashes:
            yield from (stem for run, _ in other._runs() for stem in run)
            return
        hashes = np.frombuffer(self._hashes, np.int64)
        order = np.argsort(hashes)
        ranked = hashes[order]
        starts = np.frombuffer(self._starts, np.uint64)
        for wanted, sought in other._runs():
            at = np.searchsorted(ranked, sought)
            first = np.minimum(at, len(ranked) - 1)
            hit = ranked[first] == sought
            # The first stem of each hash sought, as offsets into the buffer.
            p = order[first]
            start, end = starts[p], starts[p + 1] - 1
            found = zip(wanted, at.tolist(), hit.tolist(), start.tolist(), end.tolist(), strict=True)
            for stem, k, hits, s, e in found:
                if not hits or (self._text[s:e] != stem and not self._found(stem, k + 1, ranked, order)):
                    yield stem

    def _found(self, stem, k, ranked, order):
        """Whether `stem` is one of the stems of its hash ranked from k on: one
        whose hash another stem shares."""
        sought = hash(stem)
        while k < len(ranked) and ranked[k] == sought:
            p = int(order[k])
            if self._text[self._starts[p] : self._starts[p + 1] - 1] == stem:
                return True
            k += 1
        return False
