"""truncated-image: an image file that ends before its end marker, yet decodes,
from the facts read right after its decode."""

from ..model import Finding
from .base import Kind

MESSAGE = (
    "the file ends before its end marker: it was cut short, and the decoder filled in the "
    "rest; replace it with a whole copy or remove it"
)


def detect(ctx, walked):
    for k, rec in enumerate(walked.records):
        facts = walked.facts.get(rec.image_path)
        if facts is not None and facts.ends_properly is False:
            yield (k, 0), Finding(KIND.name, rec.image_path, None, MESSAGE)


KIND = Kind(
    "truncated-image",
    "a JPEG or PNG that ends before its end marker, yet decodes",
    needs=frozenset({"image"}),
    placed="split",
    detect=detect,
    per_image=True,
)
