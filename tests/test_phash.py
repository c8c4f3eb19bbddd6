"""The perceptual hash in the engine's image facts: computed from the pixels of
each genuine decode, on whichever thread decoded, and absent where there was
no such decode."""

import types

import cv2
import numpy as np
import planted
import pytest
from conftest import make_dataset

from velmor_rt.data.parsers import yolo_txt_parallel as par
from velmor_rt.data.parsers._yolo_txt_core import engine
from velmor_rt.data.parsers.yolo_txt_check.findings.base import FACTS
from velmor_rt.data.parsers.yolo_txt_check.walk import load_data_yaml, walk_split

NEAR = 8  # bits: the distance the planted set's measurement recommends


def bits(a, b):
    return (a ^ b).bit_count()


@pytest.fixture(scope="module")
def planted_set(tmp_path_factory):
    """4 planted scenes with their 7 copies each, and 40 unrelated pictures."""
    return planted.generate(tmp_path_factory.mktemp("planted"), seed=3, scale=0.02)


def pool_facts(paths, workers, **settings):
    with engine.DecodePool(workers, facts=engine.image_facts, **settings) as pool:
        pool.start(paths)
        for i in range(len(paths)):
            pool.take(i)
    return [pool.facts_of(i) for i in range(len(paths))]


def size_source_facts(paths, workers, **settings):
    with par.size_source(workers, facts=engine.image_facts, **settings) as source:
        source.start(paths)
        for i in range(len(paths)):
            source.take(i)
    return [source.facts_of(i) for i in range(len(paths))]


def test_every_thread_that_decodes_computes_the_same_hash(planted_set, decoder_form):
    """The calling thread (--workers 1, and cheap images) and the workers, whose
    file facts are read in batches after the hand-over: one hash per image."""
    paths = [path for path, _, _ in planted_set]
    serial = size_source_facts(paths, 1, phash=True)
    workers = pool_facts(paths, 3, phash=True, slow_to_start=0, cheap_to_give_back=0)
    given_back = pool_facts(paths, 3, phash=True, slow_to_start=0, cheap_to_give_back=2, slow=10.0)
    assert serial == workers == given_back
    for path, facts in zip(paths, serial, strict=True):
        assert facts[:3] == engine.image_facts(path)[:3]
        assert 0 <= facts.phash < 2**engine.PHASH_BITS and 0 <= facts.mirror < 2**engine.PHASH_BITS
        assert facts.informative is True


def test_copies_hash_near_their_original_and_unrelated_pictures_far(planted_set):
    paths = [path for path, _, _ in planted_set]
    facts = dict(zip(paths, size_source_facts(paths, 2, phash=True), strict=True))
    originals = {g: facts[p] for p, g, t in planted_set if t == "original"}
    for path, group, transform in planted_set:
        if transform in ("original", "unrelated", "other-objects", "shift", "next-frame"):
            continue
        got, original = facts[path], originals[group]
        distance = bits(got.phash, original.mirror if transform == "flip" else original.phash)
        assert distance <= NEAR, (transform, distance)
    for path, _, transform in planted_set:
        if transform == "unrelated":
            assert min(bits(facts[path].phash, o.phash) for o in originals.values()) > NEAR, path


def structured(width, height):
    """A picture with detail on both sides: a gradient, shapes and text."""
    img = np.zeros((height, width, 3), np.uint8)
    img[:] = np.linspace(40, 200, width, dtype=np.uint8)[None, :, None]
    cv2.circle(img, (width // 4, height // 3), height // 5, (20, 200, 60), -1)
    cv2.rectangle(img, (width // 2, height // 2), (width - 10, height - 20), (200, 40, 90), -1)
    cv2.putText(img, "AB12", (10, height - 10), cv2.FONT_HERSHEY_SIMPLEX, 1.5, (255, 255, 255), 3)
    return img


@pytest.mark.parametrize("width", [320, 333], ids=["grid-aligned", "unaligned"])
def test_a_flipped_copy_hashes_as_the_originals_mirror(tmp_path, width):
    img = structured(width, 240)
    paths = [str(tmp_path / "a.png"), str(tmp_path / "flipped.png")]
    cv2.imwrite(paths[0], img)
    cv2.imwrite(paths[1], cv2.flip(img, 1))
    original, flipped = size_source_facts(paths, 1, phash=True)
    assert bits(flipped.phash, original.mirror) <= 2 and bits(original.phash, flipped.mirror) <= 2
    assert bits(original.phash, original.mirror) > NEAR  # the mirror is no copy of the hash


@pytest.mark.parametrize(
    "pixels",
    [
        np.zeros((120, 160, 3), np.uint8),
        np.full((120, 160, 3), 255, np.uint8),
        np.full((64, 64, 3), 97, np.uint8),
        np.clip(128 + np.random.default_rng(0).normal(0, 4, (120, 160, 3)), 0, 255).astype(np.uint8),
        np.broadcast_to(np.linspace(120, 128, 320).astype(np.uint8)[None, :, None], (240, 320, 3)),
        np.broadcast_to(np.linspace(120, 128, 240).astype(np.uint8)[:, None, None], (240, 320, 3)),
        np.full((5, 3, 3), 30, np.uint8),
    ],
    ids=["black", "white", "grey", "nearly-grey", "faint-gradient", "faint-vertical-gradient", "tiny"],
)
def test_a_picture_with_too_little_detail_is_not_informative(tmp_path, pixels):
    path = str(tmp_path / "a.png")
    cv2.imwrite(path, np.ascontiguousarray(pixels))
    (facts,) = size_source_facts([path], 1, phash=True)
    assert facts.phash is not None and facts.informative is False


def test_a_picture_smaller_than_the_grid_is_hashed(tmp_path):
    path = str(tmp_path / "a.png")
    cv2.imwrite(path, cv2.resize(structured(320, 240), (20, 12), interpolation=cv2.INTER_AREA))
    (facts,) = size_source_facts([path], 1, phash=True)
    assert facts.informative is True


@pytest.mark.parametrize(
    "facts_of",
    [
        lambda paths: pool_facts(paths, 2, slow_to_start=0),
        lambda paths: pool_facts(paths, 2, phash=True, decoder=engine.Decoder, slow_to_start=0),
        lambda paths: [engine.image_facts(p) for p in paths],
    ],
    ids=["not-asked", "stand-in-decoder", "image-facts-alone"],
)
def test_no_hash_without_a_genuine_decode_asked_to_hash(tmp_path, facts_of):
    paths = [str(tmp_path / f"{k}.png") for k in range(3)]
    for path in paths:
        cv2.imwrite(path, structured(64, 48))
    for facts in facts_of(paths):
        assert facts.size > 0 and (facts.phash, facts.mirror, facts.informative) == (None, None, None)


@pytest.mark.parametrize("make", [engine.DecodePool, par.size_source], ids=["pool", "size_source"])
def test_a_hash_asked_for_without_facts_is_refused(make):
    with pytest.raises(ValueError, match="phash travels with the image facts: give facts too"):
        make(2, phash=True)


@pytest.mark.parametrize("workers", [1, 3])
@pytest.mark.parametrize("rebound", [False, True], ids=["genuine", "rebound-decoder"])
def test_the_checkers_walk_hashes_when_a_kind_needs_it(m, monkeypatch, tmp_path, workers, rebound):
    assert "image:phash" in FACTS
    files = {f"images/{k}.png": (8, 8) for k in range(4)} | {"labels/.keep": ""}
    yaml_path = make_dataset(tmp_path, files, {"train": "images", "names": ["cat"]})
    for k in range(4):
        cv2.imwrite(str(tmp_path / f"images/{k}.png"), structured(64 + 8 * k, 48))
    if rebound:
        monkeypatch.setattr(m, "_image_size", lambda path: (1, 1))
    options = types.SimpleNamespace(workers=workers, progress=False, min_box=2, clamp_slack=0.0)
    spec = load_data_yaml(yaml_path)
    hashed = walk_split(yaml_path, spec, "train", {"image:phash"}, options).facts
    plain = walk_split(yaml_path, spec, "train", {"image"}, options).facts
    assert len(hashed) == 4 and hashed.keys() == plain.keys()
    assert all(f.phash is None for f in plain.values())
    assert all((f.phash is None) == rebound for f in hashed.values())
    assert {k: f[:3] for k, f in hashed.items()} == {k: f[:3] for k, f in plain.items()}


def test_the_image_facts_name_and_describe_the_hash(tmp_path):
    path = str(tmp_path / "a.png")
    cv2.imwrite(path, structured(64, 48))
    (facts,) = size_source_facts([path], 1, phash=True)
    assert engine.PHASH_BITS == 64
    assert facts == (facts.size, facts.digest, True, facts.phash, facts.mirror, True)
    assert repr(facts).endswith(f"ends_properly=True, phash={facts.phash}, mirror={facts.mirror}, informative=True)")
    assert "phash=None, mirror=None, informative=None)" in repr(engine.image_facts(path))
    assert engine.ImageFacts.phash.__doc__ == (
        "a 64-bit perceptual hash of the decoded image; None where none was computed"
    )
    assert "the same hash of the image flipped left-right" in engine.ImageFacts.mirror.__doc__
    assert "enough detail for its hash" in engine.ImageFacts.informative.__doc__


def test_image_hash_of_an_array_is_the_one_a_decode_gives(tmp_path):
    img = structured(96, 64)
    path = str(tmp_path / "a.png")
    cv2.imwrite(path, img)
    (facts,) = size_source_facts([path], 1, phash=True)
    assert engine.image_hash(img) == facts[3:] == engine.image_hash(cv2.cvtColor(img, cv2.COLOR_BGR2BGRA))
    grey = cv2.cvtColor(img, cv2.COLOR_BGR2GRAY)
    assert bits(engine.image_hash(grey)[0], facts.phash) <= 2  # OpenCV's weights, rounded otherwise
    for other in (img.astype(np.float32), img[:, ::2], img[:0], b"\x00" * 64, None):
        assert engine.image_hash(other) is None
