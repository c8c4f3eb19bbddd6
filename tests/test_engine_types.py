"""The engine's Decoder and DecodePool types: one of each per yolo_txt module,
held in its state, read natively by the walk whichever engine module binds them."""

from importlib.machinery import ExtensionFileLoader
from importlib.util import module_from_spec, spec_from_loader

import pytest
from test_engine import NAMES, KeepAll, box_rows

from velmor_rt.data.parsers._yolo_txt_core import engine


@pytest.fixture
def split(m, dataset):
    """A small split and what parse_yolo makes of it."""
    files = {f"train/images/{k}.png": (8 + k, 6 + k) for k in range(6)}
    files |= {f"train/labels/{k}.txt": "0 0.5 0.5 0.5 0.5\n1 0.25 0.25 0.5 0.5\n" for k in range(6)}
    yaml_path = dataset(files, NAMES)
    return yaml_path, box_rows(m.parse_yolo(yaml_path, KeepAll(), ""))


def test_a_pool_subclass_is_made_and_read_natively(split):
    yaml_path, expected = split

    class Recording(engine.DecodePool):
        def take(self, i):
            self.taken.append(i)
            return super().take(i)

    with Recording(2, slow_to_start=0) as pool:
        pool.taken = []
        records, _ = engine.walk(yaml_path, KeepAll(), "train", sizes=pool, warn=False)
        assert pool.stats()["takes"] == len(expected)
    assert box_rows(records) == expected
    assert pool.taken == []  # the walk read the sizes without calling take()


def test_a_second_engine_module_binds_the_same_types(m, split):
    """An engine loaded again from the extension's file (its module object made
    anew) binds the first one's types, whose pools either engine's walk reads."""
    yaml_path, expected = split
    loader = ExtensionFileLoader(engine.__name__, m.__file__)
    second = module_from_spec(spec_from_loader(engine.__name__, loader))
    loader.exec_module(second)
    assert second is not engine
    assert second.DecodePool is engine.DecodePool and second.Decoder is engine.Decoder
    for walker in (second, engine):
        with second.DecodePool(2, slow_to_start=0) as pool:
            records, _ = walker.walk(yaml_path, KeepAll(), "train", sizes=pool, warn=False)
        assert box_rows(records) == expected
