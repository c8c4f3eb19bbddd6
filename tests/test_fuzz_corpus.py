"""The fuzz corpus, replayed through the installed module: every saved input
must still pass the fuzzer's oracle (no SystemError, no result returned with
an exception set, well-formed records from the genuine namespace)."""

import importlib.util
from pathlib import Path

import pytest

FUZZ = Path(__file__).resolve().parent.parent / "fuzz"
CORPUS = sorted((FUZZ / "corpus").iterdir())


@pytest.fixture(scope="module")
def targets():
    spec = importlib.util.spec_from_file_location("fuzz_targets", FUZZ / "targets.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_corpus_is_there():
    assert len(CORPUS) >= 20


@pytest.mark.parametrize("path", CORPUS, ids=[p.name for p in CORPUS])
def test_replay(targets, path):
    targets.one_input(path.read_bytes())
    assert targets.m.__dict__ == targets.NAMESPACE
